/*
 * Checks which byte buffers decode as a mint and which error the others give. BaseState describes
 * the first 106 bytes, and helpers such as account_of_length, patched and resized turn it into
 * whole accounts. StateWithExtensions::unpack then judges the whole account, including its length,
 * padding and type byte, while Mint::unpack_from_slice decodes the base bytes alone. The byte
 * offsets written into the cases are the layout itself, so a change of layout must be carried into
 * them by hand.
 */
#include "token/mint_state.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "token/mint_bytes.hpp"

namespace ds::token {
namespace {

using namespace ds::token::testing;

// One row of the table. When error is set, extension_len plays no part in the comparison and can
// stay at its default.
struct UnpackCase {
  const char* name;
  Bytes data;
  std::optional<MintDecodeError> error;  // nothing: decodes
  // For accounts longer than the base this is the size minus 214, so 354 bytes give 140. The bare
  // 106-byte form gives 0.
  std::size_t extension_len = 0;
};

// Turns success and failure alike into text, so one string comparison covers both and a failed
// check prints readable words. An error other than InvalidAccountData is printed as
// UninitializedAccount.
std::string describe(const MintResult<StateWithExtensions>& result) {
  if (result) return "ok with " + std::to_string(result->extension_bytes.size()) + " extension bytes";
  return result.error() == MintDecodeError::InvalidAccountData ? "InvalidAccountData" : "UninitializedAccount";
}

TEST(StateWithExtensions, StructuralRules) {
  constexpr auto kInvalid = MintDecodeError::InvalidAccountData;
  constexpr auto kUninitialized = MintDecodeError::UninitializedAccount;
  const BaseState uninitialized{.is_initialized = 0};
  // The shortest extended form that decodes: 214 bytes up to and including the type byte, then one
  // extension byte. Most patched rows start from it, so the patch is the only reason for a
  // refusal.
  const Bytes valid_215 = account_of_length(215);
  const Bytes valid_300 = account_of_length(300);

  // Offsets used by the patches: 0 mint authority tag, 69 is_initialized, 70 freeze authority tag,
  // 106 to 212 padding, 213 account type, 214 onwards extensions. Tags are four little-endian
  // bytes, so {0, 1} at offset 0 reads as 0x100. The rows that combine two faults fix the order of
  // checks: a length of 355 or a bad tag is reported ahead of the uninitialised state.
  const UnpackCase cases[] = {
      {"empty", {}, kInvalid},
      {"105 bytes", resized(account_of_length(106), 105), kInvalid},
      {"exactly 106 bytes", account_of_length(106), std::nullopt, 0},
      {"106 bytes, no authorities", BaseState{}.no_authorities().bytes(), std::nullopt, 0},
      {"107 bytes", account_of_length(107), kInvalid},
      {"150 bytes", account_of_length(150), kInvalid},
      {"214 bytes: type but no extension byte", account_of_length(214), kInvalid},
      {"215 bytes: one extension byte", valid_215, std::nullopt, 1},
      {"354 bytes", account_of_length(354), std::nullopt, 140},
      {"355 bytes, otherwise valid", account_of_length(355), kInvalid},
      {"356 bytes", account_of_length(356), std::nullopt, 142},
      {"mint authority tag 2", patched(valid_215, 0, {2}), kInvalid},
      {"mint authority tag 1 with a high byte set", patched(valid_215, 3, {1}), kInvalid},
      {"mint authority tag 0x00000100", patched(valid_215, 0, {0, 1}), kInvalid},
      {"freeze authority tag 2", patched(valid_215, 70, {2}), kInvalid},
      {"freeze authority tag 1 with a high byte set", patched(valid_215, 70, {1, 0, 1, 0}), kInvalid},
      {"is_initialized 2 is invalid, not uninitialised", patched(valid_215, 69, {2}), kInvalid},
      {"is_initialized 255", patched(valid_215, 69, {255}), kInvalid},
      {"is_initialized 0", account_of_length(215, uninitialized), kUninitialized},
      {"is_initialized 0 at 106 bytes", account_of_length(106, uninitialized), kUninitialized},
      // The initialised check comes before the padding, type and length checks.
      {"uninitialised with dirty padding", patched(account_of_length(215, uninitialized), 150, {9}), kUninitialized},
      {"uninitialised at 150 bytes", account_of_length(150, uninitialized), kUninitialized},
      {"uninitialised and 355 bytes", account_of_length(355, uninitialized), kInvalid},
      {"uninitialised with a bad tag", patched(account_of_length(215, uninitialized), 0, {7}), kInvalid},
      {"first padding byte set", patched(valid_215, 106, {1}), kInvalid},
      {"middle padding byte set", patched(valid_215, 160, {0x80}), kInvalid},
      {"last padding byte set", patched(valid_215, 212, {1}), kInvalid},
      {"account type 0", patched(valid_215, 213, {0}), kInvalid},
      {"account type 2", patched(valid_215, 213, {2}), kInvalid},
      {"extension bytes are not examined", patched(valid_300, 214, {0xFF, 0xFF, 0xFF}), std::nullopt, 86},
      // Key bytes behind a zero tag are not read, whatever they hold.
      {"absent keys may hold anything", BaseState{.mint_authority_tag = 0, .mint_authority = key_of(0xAB)}.bytes(),
       std::nullopt, 0},
  };
  for (const auto& c : cases) {
    const auto result = StateWithExtensions::unpack(c.data);
    // Must use the same wording as describe, because the two strings are compared as they stand.
    const std::string expected = c.error ? (*c.error == kInvalid ? "InvalidAccountData" : "UninitializedAccount")
                                         : "ok with " + std::to_string(c.extension_len) + " extension bytes";
    EXPECT_EQ(describe(result), expected) << c.name << " (" << c.data.size() << " bytes)";
  }
}

// Compares addresses, not contents, so a decoder that copied the extension bytes would fail. The
// view borrows from data, which therefore has to outlive state.
TEST(StateWithExtensions, ExtensionAreaIsAViewIntoTheCallersBuffer) {
  const Bytes data = with_extensions(BaseState{}, Bytes{1, 2, 3, 4, 5});
  const auto state = StateWithExtensions::unpack(data);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->extension_bytes.data(), data.data() + kExtensionOffset);
  EXPECT_EQ(state->extension_bytes.size(), 5u);
}

TEST(Mint, DecodesEveryField) {
  BaseState base;
  // The two keys differ so that a decoder that swapped the authorities would be caught.
  base.mint_authority = key_of(0x01);
  base.freeze_authority_tag = 1;
  base.freeze_authority = key_of(0x02);
  base.decimals = 9;
  base.supply(1);
  const auto mint = Mint::unpack_from_slice(base.bytes());
  ASSERT_TRUE(mint);
  ASSERT_TRUE(mint->mint_authority);
  EXPECT_EQ(mint->mint_authority->bytes(), key_of(0x01));
  ASSERT_TRUE(mint->freeze_authority);
  EXPECT_EQ(mint->freeze_authority->bytes(), key_of(0x02));
  EXPECT_EQ(mint->supply, U256(1));
  EXPECT_EQ(mint->decimals, 9);
  EXPECT_TRUE(mint->is_initialized);
}

// Bit 0 lies in the first supply byte and bit 248 in the last. Reading the bytes in the opposite
// order would exchange the two expected numbers.
TEST(Mint, SupplyIsLittleEndian) {
  EXPECT_EQ(Mint::unpack_from_slice(BaseState{}.supply_pow2(0).bytes())->supply.to_decimal(), "1");
  EXPECT_EQ(Mint::unpack_from_slice(BaseState{}.supply_pow2(248).bytes())->supply.to_decimal(),
            "452312848583266388373324160190187140051835877600158453279131187530910662656");
}

TEST(Mint, AbsentAuthoritiesAndUninitialisedState) {
  const auto mint = Mint::unpack_from_slice(BaseState{.is_initialized = 0}.no_authorities().bytes());
  ASSERT_TRUE(mint);  // the base state alone does not demand initialisation
  EXPECT_FALSE(mint->mint_authority);
  EXPECT_FALSE(mint->freeze_authority);
  EXPECT_FALSE(mint->is_initialized);
}

// The base decoder asks for at least 106 bytes, not an exact length: 108 bytes pass here, although
// StateWithExtensions::unpack refuses lengths such as 107 and 150.
TEST(Mint, ReadsOnlyTheFirst106BytesAndRefusesFewer) {
  const Bytes longer = appended(BaseState{}.bytes(), {0xFF, 0xFF});
  EXPECT_TRUE(Mint::unpack_from_slice(longer));
  Bytes shorter = BaseState{}.bytes();
  shorter.pop_back();
  EXPECT_EQ(Mint::unpack_from_slice(shorter).error(), MintDecodeError::InvalidAccountData);
}

}  // namespace
}  // namespace ds::token
