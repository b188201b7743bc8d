/*
 * Checks generated accounts byte by byte against the mint layout and against the expected record
 * that comes with each mint. A small reader written here walks the metadata record, so a mistake
 * in the generator's writer is not mirrored by the check. The tests then cover the malformed
 * kinds, the shares of each kind, write slots, later states and the decimal form of supplies. They
 * rely on an account being determined by its config, index and state, which lets them generate
 * single accounts in any order and compare them with a full run.
 */
#include "node_double/mint_generator.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace ds::tools {
namespace {

// An independent reader of the metadata record, so the generator is checked against the layout
// rather than against itself.
class RecordReader {
 public:
  // Keeps a reference, so the data must outlive the reader. `at` must not lie past the end: the
  // length checks subtract it from the size, and an unsigned difference would wrap to a huge
  // number. Each read moves on only after its check, which keeps this true.
  RecordReader(const std::vector<std::uint8_t>& data, std::size_t at) : data_(data), at_(at) {}

  std::optional<std::uint32_t> u32() {
    if (data_.size() - at_ < 4) return std::nullopt;
    std::uint32_t v = 0;
    // Little-endian: starts with the highest byte and shifts it up, so 05 01 00 00 gives 0x105 =
    // 261 on a host of either byte order.
    for (int i = 3; i >= 0; --i) v = (v << 8) | data_[at_ + static_cast<std::size_t>(i)];
    at_ += 4;
    return v;
  }
  bool skip(std::size_t n) {
    if (data_.size() - at_ < n) return false;
    at_ += n;
    return true;
  }
  std::optional<std::string> text() {
    const auto length = u32();
    // Compares with the bytes left instead of adding the length to the position, so even a length
    // of 0xFFFFFFFF is refused without overflow. The four length bytes stay consumed after a
    // refusal.
    if (!length || data_.size() - at_ < *length) return std::nullopt;
    std::string t(reinterpret_cast<const char*>(data_.data() + at_), *length);
    at_ += *length;
    return t;
  }
  [[nodiscard]] bool at_end() const { return at_ == data_.size(); }

 private:
  const std::vector<std::uint8_t>& data_;
  std::size_t at_;
};

struct Record {
  std::string name, symbol, uri;
  // A list and not a map, so order and duplicate keys are kept for the comparison with the
  // expected metadata.
  std::vector<std::pair<std::string, std::string>> pairs;
};

// Reads the record at 286; nothing when it runs out of bytes or leaves bytes over.
std::optional<Record> read_record(const std::vector<std::uint8_t>& data) {
  // Gives the reader a start within the data; shorter accounts, such as a bare mint, end here.
  if (data.size() < kMetadataRecordOffset) return std::nullopt;
  RecordReader reader(data, kMetadataRecordOffset);
  Record record;
  if (!reader.skip(64)) return std::nullopt;
  auto name = reader.text();
  auto symbol = reader.text();
  auto uri = reader.text();
  auto count = reader.u32();
  // All four reads are made before any is checked. That works because a failed read leaves the
  // reader within the data, and what later reads return is then thrown away.
  if (!name || !symbol || !uri || !count) return std::nullopt;
  record = {*name, *symbol, *uri, {}};
  // The count is not checked beforehand. Each pair takes at least 8 bytes for its two lengths, so
  // a count that is too large ends at the first read that runs short.
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto key = reader.text();
    auto value = reader.text();
    if (!key || !value) return std::nullopt;
    record.pairs.emplace_back(*key, *value);
  }
  if (!reader.at_end()) return std::nullopt;
  return record;
}

// Does not check the size: the caller must know that four bytes follow `at`. Copying avoids an
// unaligned read.
std::uint32_t u32_at(const std::vector<std::uint8_t>& data, std::size_t at) {
  std::uint32_t v = 0;
  std::memcpy(&v, data.data() + at, 4);  // little-endian host
  return v;
}

// Takes the 32 bytes from `at` and returns them in base58, the form the expected record uses. The
// caller must know that they are there.
std::string key_at(const std::vector<std::uint8_t>& data, std::size_t at) {
  chain::Pubkey::Bytes bytes{};
  std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(at), 32, bytes.begin());
  return std::string(chain::Pubkey(bytes).to_base58().view());
}

// The first of several equal keys wins, and nullptr means that there is none. The pointer leads
// into `record` and is valid only as long as that is unchanged.
const std::string* first_value(const Record& record, const std::string& key) {
  for (const auto& [k, v] : record.pairs) {
    if (k == key) return &v;
  }
  return nullptr;
}

TEST(MintGenerator, MintsFollowTheLayoutAndMatchTheirExpectedRecord) {
  GeneratorConfig config;
  config.accounts = 300;
  config.seed = 42;
  int checked = 0;
  for (std::uint64_t i = 0; i < config.accounts; ++i) {
    const GeneratedAccount account = generate_account(config, i);
    ASSERT_EQ(account.kind, AccountKind::Mint) << i;
    ASSERT_TRUE(account.expected.has_value());
    const auto& data = account.data;
    const auto& expected = *account.expected;
    SCOPED_TRACE("account " + std::to_string(i));

    EXPECT_EQ(data.size(), config.data_size);
    EXPECT_EQ(data[2], 0) << "header version byte of a mint";
    const std::uint32_t mint_tag = u32_at(data, 0);
    // Any tag but 0 or 1 ends the test, since the comparison below would take a 2 for an absent
    // authority.
    ASSERT_LE(mint_tag, 1U);
    EXPECT_EQ(mint_tag == 1, expected.mint_authority.has_value());
    if (mint_tag == 1) {
      EXPECT_EQ(key_at(data, 4), *expected.mint_authority);
    }
    EXPECT_EQ(data[68], expected.decimals);
    EXPECT_EQ(data[69], 1) << "is_initialized";
    const std::uint32_t freeze_tag = u32_at(data, 70);
    ASSERT_LE(freeze_tag, 1U);
    EXPECT_EQ(freeze_tag == 1, expected.freeze_authority.has_value());
    if (freeze_tag == 1) {
      EXPECT_EQ(key_at(data, 74), *expected.freeze_authority);
    }
    EXPECT_TRUE(std::all_of(data.begin() + kMintBaseSize, data.begin() + kAccountTypeOffset,
                            [](std::uint8_t b) { return b == 0; }));
    EXPECT_EQ(data[kAccountTypeOffset], 1);
    // The supply takes the 32 bytes from 36 to 67. When the upper 24 are zero it fits in 64 bits
    // and can be compared through std::to_string; wider supplies are passed over here, and their
    // decimal form has a test of its own below.
    if (std::all_of(data.begin() + 44, data.begin() + 68, [](std::uint8_t b) { return b == 0; })) {
      std::uint64_t supply = 0;
      std::memcpy(&supply, data.data() + 36, 8);
      EXPECT_EQ(expected.supply, std::to_string(supply));
    }
    EXPECT_EQ(expected.mint, std::string(account.address.to_base58().view()));

    const auto record = read_record(data);
    ASSERT_TRUE(record.has_value()) << "the record must run exactly to the end of the data";
    EXPECT_EQ(record->name, expected.name);
    EXPECT_EQ(record->symbol, expected.symbol);
    EXPECT_EQ(record->uri, expected.uri);
    EXPECT_EQ(record->pairs, expected.additional_metadata);

    const std::string* derived = first_value(*record, "derived_from");
    ASSERT_NE(derived, nullptr);
    std::string_view digits = *derived;
    // std::from_chars takes no plus sign, so one is dropped first: "+10" is read as 10.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    std::uint32_t chain = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), chain);
    // The end must be reached too, since from_chars stops without an error at the first character
    // that is not a digit: "10x" would give 10.
    ASSERT_TRUE(ec == std::errc() && end == digits.data() + digits.size()) << *derived;
    EXPECT_EQ(chain, expected.origin_chain_id);
    // The key is the number written afresh, without sign or leading zeros: a "+10" in derived_from
    // leads to the key "10".
    const std::string* origin = first_value(*record, std::to_string(chain));
    ASSERT_NE(origin, nullptr);
    EXPECT_EQ(*origin, expected.origin_chain_mint);
    ++checked;
  }
  EXPECT_EQ(checked, 300);
}

TEST(MintGenerator, DataSizeIsHonouredAndSmallTargetsGiveTheMinimalMint) {
  for (const std::size_t size : {std::size_t{2000}, std::size_t{100000}}) {
    GeneratorConfig config;
    config.data_size = size;
    const auto account = generate_account(config, 3);
    EXPECT_EQ(account.data.size(), size);
    EXPECT_TRUE(read_record(account.data).has_value());
  }
  GeneratorConfig tiny;
  tiny.data_size = 0;
  // A target below the smallest full mint is exceeded and not met by cutting, so the record still
  // reads to its end.
  const auto account = generate_account(tiny, 3);
  EXPECT_GT(account.data.size(), kMetadataRecordOffset);
  EXPECT_TRUE(read_record(account.data).has_value());
}

TEST(MintGenerator, EachMalformedKindBreaksWhatItNames) {
  GeneratorConfig config;
  config.accounts = 2000;
  // The two shares add up to 1, which leaves no room for a well-formed mint.
  config.malformed_share = 0.7;
  config.non_mint_share = 0.3;
  std::map<AccountKind, int> seen;
  for (std::uint64_t i = 0; i < config.accounts; ++i) {
    const auto account = generate_account(config, i);
    ASSERT_NE(account.kind, AccountKind::Mint);
    EXPECT_FALSE(account.expected.has_value());
    const auto& data = account.data;
    // A function and not a value worked out up front: some kinds, such as a mint without metadata,
    // end at kMintBaseSize, and reading the padding there would run past their data.
    const auto padding_zero = [&] {
      return std::all_of(data.begin() + kMintBaseSize, data.begin() + kAccountTypeOffset,
                         [](std::uint8_t b) { return b == 0; });
    };
    SCOPED_TRACE(std::string(to_string(account.kind)) + " at " + std::to_string(i));
    ++seen[account.kind];
    switch (account.kind) {
      case AccountKind::TokenAccount: EXPECT_EQ(data.size(), kTokenAccountSize); break;
      case AccountKind::MintWithoutMetadata:
        EXPECT_EQ(data.size(), kMintBaseSize);
        EXPECT_EQ(data[69], 1);
        break;
      // The other fields are checked to be right as well, so that the padding is what sets this
      // kind apart.
      case AccountKind::BadPadding:
        EXPECT_FALSE(padding_zero());
        EXPECT_EQ(data[kAccountTypeOffset], 1);
        EXPECT_EQ(data[69], 1);
        break;
      case AccountKind::Uninitialized: EXPECT_EQ(data[69], 0); break;
      case AccountKind::WrongAccountType:
        EXPECT_TRUE(padding_zero());
        EXPECT_NE(data[kAccountTypeOffset], 1);
        break;
      case AccountKind::TruncatedMetadata:
        EXPECT_TRUE(padding_zero());
        EXPECT_FALSE(read_record(data).has_value());
        break;
      case AccountKind::MissingDerivedFrom: {
        const auto record = read_record(data);
        ASSERT_TRUE(record.has_value());
        EXPECT_EQ(first_value(*record, "derived_from"), nullptr);
        break;
      }
      case AccountKind::Mint: break;
    }
  }
  // About 1400 of the 2000 accounts are malformed, or some 233 for each of six kinds if evenly
  // shared, and about 600 are token accounts. The bounds lie well below that. A kind that never
  // came up counts as 0 and fails.
  for (const auto kind : kMalformedKinds) EXPECT_GT(seen[kind], 100) << to_string(kind);
  EXPECT_GT(seen[AccountKind::TokenAccount], 400);
}

TEST(MintGenerator, IsDeterministicWithDistinctAddressesAndTheAskedShares) {
  GeneratorConfig config;
  config.accounts = 5000;
  config.non_mint_share = 0.2;
  config.malformed_share = 0.1;
  config.seed = 7;
  const auto first = generate_accounts(config);
  // Equal addresses fall together in a set, so its size reaches the number of accounts only when
  // all differ.
  std::set<chain::Pubkey> addresses;
  int mints = 0;
  int non_mints = 0;
  for (std::uint64_t i = 0; i < config.accounts; ++i) {
    const auto& account = first[i];
    addresses.insert(account.address);
    EXPECT_EQ(account_kind(config, i), account.kind);
    EXPECT_EQ(account_address(config, i), account.address);
    mints += account.kind == AccountKind::Mint ? 1 : 0;
    non_mints += account.kind == AccountKind::TokenAccount ? 1 : 0;
  }
  EXPECT_EQ(addresses.size(), config.accounts);
  EXPECT_NEAR(non_mints, 1000, 150);
  // What is neither a mint nor a token account is malformed: 0.1 of 5000 is 500. The margins leave
  // room for chance in the draw, which is fixed by the seed.
  EXPECT_NEAR(static_cast<int>(config.accounts) - mints - non_mints, 500, 120);

  // Built alone, an account must equal the one from the full run, so nothing may carry over from
  // one index to the next.
  for (const std::uint64_t i : {0ULL, 17ULL, 4999ULL}) {
    const auto again = generate_account(config, i);
    EXPECT_EQ(again.data, first[i].data);
    EXPECT_EQ(again.address, first[i].address);
  }
  GeneratorConfig other = config;
  other.seed = 8;
  EXPECT_NE(generate_account(other, 0).address, first[0].address);
  EXPECT_NE(generate_account(other, 0).data, first[0].data);
}

// Write slots are spread over the whole range and no further; the cheap function agrees with the
// built account.
TEST(MintGenerator, WriteSlotsFillTheirRange) {
  struct Case {
    std::uint64_t last;
    std::uint64_t span;
    std::uint64_t lowest;  // of the range
  };
  // The lowest slot is last - span + 1, as in 5000 - 10 + 1 = 4991. A span of 0 acts like 1, a
  // span longer than the slots there are stops at 0, and the largest last slot must not wrap
  // round.
  const Case cases[] = {{1000, 1000, 1}, {5000, 10, 4991}, {7, 1, 7},
                        {7, 0, 7},       {5, 1000, 0},     {UINT64_MAX, 3, UINT64_MAX - 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.last) + " over " + std::to_string(c.span));
    GeneratorConfig config;
    config.accounts = 3000;
    config.last_write_slot = c.last;
    config.write_slot_span = c.span;
    std::set<std::uint64_t> slots;
    for (std::uint64_t i = 0; i < config.accounts; ++i) {
      const auto slot = account_write_slot(config, i);
      EXPECT_GE(slot, c.lowest);
      EXPECT_LE(slot, c.last);
      slots.insert(slot);
    }
    // Both ends must really be hit. This needs many more accounts than slots: with fewer accounts,
    // or another seed, the range of 1000 slots could miss an end.
    EXPECT_EQ(*slots.begin(), c.lowest);
    EXPECT_EQ(*slots.rbegin(), c.last);
    const auto account = generate_account(config, 11);
    EXPECT_EQ(account.write_slot, account_write_slot(config, 11));
    EXPECT_EQ(account.index, 11U);
  }
  // The default range: the thousand slots up to 1000, each about as often.
  GeneratorConfig config;
  config.accounts = 100'000;
  std::map<std::uint64_t, int> per_hundred;
  // Subtracting 1 puts slots 1 to 100 in group 0 and 901 to 1000 in group 9. A slot 0 would wrap
  // to a huge group number and show up as an eleventh group.
  for (std::uint64_t i = 0; i < config.accounts; ++i) ++per_hundred[(account_write_slot(config, i) - 1) / 100];
  ASSERT_EQ(per_hundred.size(), 10U);
  for (const auto& [hundred, count] : per_hundred) EXPECT_NEAR(count, 10'000, 500) << hundred;
}

// A later state keeps the address, kind and index, changes the content (the metadata of a mint),
// is written at the last write slot, and leaves the first state as it was.
TEST(MintGenerator, ALaterStateHasOtherContentUnderTheSameAddress) {
  GeneratorConfig config;
  config.accounts = 200;
  config.non_mint_share = 0.2;
  config.malformed_share = 0.2;
  config.last_write_slot = 9000;
  int mints = 0;
  for (std::uint64_t i = 0; i < config.accounts; ++i) {
    const auto first = generate_account(config, i);
    const auto later = generate_account(config, i, AccountState::Later);
    EXPECT_EQ(first.state, AccountState::First);
    EXPECT_EQ(later.state, AccountState::Later);
    EXPECT_EQ(later.index, i);
    EXPECT_EQ(later.address, first.address);
    EXPECT_EQ(later.kind, first.kind);
    EXPECT_EQ(later.write_slot, 9000U);
    EXPECT_NE(later.data, first.data) << i;
    // Built again after the later state, to show that making one does not alter the other.
    EXPECT_EQ(generate_account(config, i).data, first.data);
    // The remaining checks compare expected records, which only mints have.
    if (first.kind != AccountKind::Mint) continue;
    ++mints;
    ASSERT_TRUE(later.expected && first.expected);
    EXPECT_EQ(later.expected->mint, first.expected->mint);
    EXPECT_NE(later.expected->name, first.expected->name) << i;
    const auto record = read_record(later.data);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->name, later.expected->name);
  }
  // About 0.6 of 200, or 120, should be mints; this fails if the loop skipped nearly all of them.
  EXPECT_GT(mints, 50);
}

// The number is little-endian, so byte i counts 256^i: byte 8 is the first one beyond 64 bits.
// Zero must give "0" and not an empty text.
TEST(MintGenerator, WritesWideSuppliesInFullDecimal) {
  std::array<std::uint8_t, 32> bytes{};
  EXPECT_EQ(u256_le_to_decimal(bytes), "0");
  bytes[8] = 1;  // 2^64
  EXPECT_EQ(u256_le_to_decimal(bytes), "18446744073709551616");
  // Clears byte 8, which would otherwise add 2^64 to the next value.
  bytes.fill(0);
  bytes[31] = 0x80;  // 2^255
  EXPECT_EQ(u256_le_to_decimal(bytes), "57896044618658097711785492504343953926634992332820282019728792003956564819968");
  // All bits set give the largest value, 2^256 - 1, which has 78 digits.
  bytes.fill(0xFF);
  EXPECT_EQ(u256_le_to_decimal(bytes),
            "115792089237316195423570985008687907853269984665640564039457584007913129639935");
}

}  // namespace
}  // namespace ds::tools
