#include "token/token_metadata.hpp"

#include <array>
#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "token/byte_reader.hpp"
#include "token/mint_state.hpp"
#include "token/utf8.hpp"

namespace ds::token {
namespace {

constexpr std::size_t kKeyLen = 32;
// The smallest encoded pair: two empty texts, each a 4-byte length.
constexpr std::size_t kMinPairLen = 8;
constexpr std::string_view kDerivedFromKey = "derived_from";

// A Borsh text: a 4-byte length and that many bytes of UTF-8, checked before any allocation.
std::optional<std::string> read_text(ByteReader& reader) {
  const auto length = reader.read_u32();
  if (!length) return std::nullopt;
  const auto bytes = reader.take(*length);
  if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size());
}

// An unsigned 32-bit decimal: one optional "+", then one or more digits and nothing else; leading
// zeros are allowed.
std::optional<std::uint32_t> parse_chain_id(std::string_view text) noexcept {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

const std::string* find_value(const std::vector<std::pair<std::string, std::string>>& pairs,
                              std::string_view key) noexcept {
  for (const auto& [k, v] : pairs) {
    if (k == key) return &v;
  }
  return nullptr;
}

std::optional<std::string> authority_text(const std::optional<chain::Pubkey>& key) {
  if (!key) return std::nullopt;
  return std::string(key->to_base58().view());
}

}  // namespace

std::optional<TokenMetadata> TokenMetadata::unpack(std::span<const std::uint8_t> bytes) {
  ByteReader reader(bytes);
  if (!reader.skip(2 * kKeyLen)) return std::nullopt;

  TokenMetadata record;
  auto name = read_text(reader);
  if (!name) return std::nullopt;
  record.name = std::move(*name);
  auto symbol = read_text(reader);
  if (!symbol) return std::nullopt;
  record.symbol = std::move(*symbol);
  auto uri = read_text(reader);
  if (!uri) return std::nullopt;
  record.uri = std::move(*uri);

  const auto count = reader.read_u32();
  if (!count || *count > reader.remaining() / kMinPairLen) return std::nullopt;
  record.additional_metadata.reserve(*count);
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto key = read_text(reader);
    if (!key) return std::nullopt;
    auto value = read_text(reader);
    if (!value) return std::nullopt;
    record.additional_metadata.emplace_back(std::move(*key), std::move(*value));
  }
  if (!reader.at_end()) return std::nullopt;
  return record;
}

Result<ledger::TokenMetadata> try_deserialize_token_metadata(std::span<const std::uint8_t> account_data,
                                                             std::string_view mint_address) {
  const auto state = StateWithExtensions::unpack(account_data);
  if (!state) return fail("Failed to unpack mint data");
  if (state->extension_bytes.size() < kTokenMetadataOffset) return fail("Invalid metadata extension data");

  auto extension = TokenMetadata::unpack(state->extension_bytes.subspan(kTokenMetadataOffset));
  if (!extension) return fail("Failed to get metadata");

  const std::string* derived_from = find_value(extension->additional_metadata, kDerivedFromKey);
  if (!derived_from) return fail("Missing 'derived_from' in metadata");
  const auto chain_id = parse_chain_id(*derived_from);
  if (!chain_id) return fail("Invalid 'derived_from' value in metadata");

  // The origin mint sits under the chain number written canonically, so "007" finds key "7" and
  // "7" does not find key "007".
  std::array<char, std::numeric_limits<std::uint32_t>::digits10 + 1> digits;
  const auto written = std::to_chars(digits.data(), digits.data() + digits.size(), *chain_id);
  const std::string_view chain_key(digits.data(), static_cast<std::size_t>(written.ptr - digits.data()));
  const std::string* origin_mint = find_value(extension->additional_metadata, chain_key);
  if (!origin_mint) return fail(fmt::format("Missing '{}' in metadata", chain_key));

  const Mint& mint = state->base;
  ledger::TokenMetadata record;
  record.name = std::move(extension->name);
  record.mint = std::string(mint_address);
  record.symbol = std::move(extension->symbol);
  record.uri = std::move(extension->uri);
  record.decimals = mint.decimals;
  record.mint_authority = authority_text(mint.mint_authority);
  record.freeze_authority = authority_text(mint.freeze_authority);
  record.supply = mint.supply.to_decimal();
  record.origin_chain_id = *chain_id;
  record.origin_chain_mint = *origin_mint;
  record.additional_metadata = std::move(extension->additional_metadata);
  return record;
}

}  // namespace ds::token
