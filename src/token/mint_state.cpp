#include "token/mint_state.hpp"

#include <array>
#include <cstring>

#include "token/byte_reader.hpp"

namespace ds::token {
namespace {

// Data of exactly this length is never a mint, however well-formed it reads.
constexpr std::size_t kRefusedLen = 355;

// An optional key: a 4-byte tag (0 absent, 1 present) and 32 key bytes, read only when present.
// The outer optional is the validity, the inner one the presence.
std::optional<std::optional<chain::Pubkey>> read_optional_key(ByteReader& reader) noexcept {
  const auto tag = reader.read_u32();
  const auto key = reader.take_fixed<chain::Pubkey::kBytes>();
  if (!tag || !key || *tag > 1) return std::nullopt;
  if (*tag == 0) return std::optional<chain::Pubkey>();
  return std::optional<chain::Pubkey>(chain::Pubkey::from_slice(*key));
}

}  // namespace

MintResult<Mint> Mint::unpack_from_slice(std::span<const std::uint8_t> bytes) noexcept {
  if (bytes.size() < kLen) return tl::unexpected(MintDecodeError::InvalidAccountData);
  const auto base = bytes.first<kLen>();

  // Validity first, in field order of the checks (mint authority tag, initialised flag, freeze
  // authority tag); the record is built only once all three hold.
  ByteReader head(base);
  auto mint_authority = read_optional_key(head);
  if (!mint_authority) return tl::unexpected(MintDecodeError::InvalidAccountData);
  const auto supply = head.take_fixed<U256::kBytes>();
  const auto decimals = head.read_u8();
  const auto initialized = head.read_u8();
  if (!initialized || *initialized > 1) return tl::unexpected(MintDecodeError::InvalidAccountData);
  auto freeze_authority = read_optional_key(head);
  if (!freeze_authority) return tl::unexpected(MintDecodeError::InvalidAccountData);

  Mint mint;
  mint.mint_authority = *mint_authority;
  mint.supply = U256::from_le_bytes(*supply);
  mint.decimals = *decimals;
  mint.is_initialized = *initialized == 1;
  mint.freeze_authority = *freeze_authority;
  return mint;
}

MintResult<StateWithExtensions> StateWithExtensions::unpack(std::span<const std::uint8_t> data) noexcept {
  const std::size_t length = data.size();
  if (length == kRefusedLen || length < Mint::kLen) return tl::unexpected(MintDecodeError::InvalidAccountData);

  auto base = Mint::unpack_from_slice(data);
  if (!base) return tl::unexpected(base.error());
  if (!base->is_initialized) return tl::unexpected(MintDecodeError::UninitializedAccount);
  if (length == Mint::kLen) return StateWithExtensions{*base, {}};

  // Padding, type byte and at least one extension byte must follow the base state.
  if (length <= kExtensionsOffset) return tl::unexpected(MintDecodeError::InvalidAccountData);
  static constexpr std::array<std::uint8_t, kAccountTypeOffset - Mint::kLen> kZeroPadding{};
  if (std::memcmp(data.data() + Mint::kLen, kZeroPadding.data(), kZeroPadding.size()) != 0) {
    return tl::unexpected(MintDecodeError::InvalidAccountData);
  }
  if (data[kAccountTypeOffset] != kMintAccountType) return tl::unexpected(MintDecodeError::InvalidAccountData);
  return StateWithExtensions{*base, data.subspan(kExtensionsOffset)};
}

}  // namespace ds::token
