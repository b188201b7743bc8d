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

// A Borsh text: a 4-byte length and that many bytes of UTF-8, checked before any allocation. It
// takes the place of what `out` held, in its memory when it has room.
bool read_text_into(ByteReader& reader, std::string& out) {
  const auto length = reader.read_u32();
  if (!length) return false;
  const auto bytes = reader.take(*length);
  if (!bytes || !is_valid_utf8(*bytes)) return false;
  out.assign(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  return true;
}

// The extension record (`bytes` exactly) into the fields that `Record` shares with it: name,
// symbol, uri and the key/value list, whose strings keep their memory from an earlier record.
template <class Record>
bool read_record_into(std::span<const std::uint8_t> bytes, Record& record) {
  ByteReader reader(bytes);
  if (!reader.skip(2 * kKeyLen)) return false;
  if (!read_text_into(reader, record.name) || !read_text_into(reader, record.symbol) ||
      !read_text_into(reader, record.uri)) {
    return false;
  }
  const auto count = reader.read_u32();
  if (!count || *count > reader.remaining() / kMinPairLen) return false;
  record.additional_metadata.resize(*count);
  for (auto& [key, value] : record.additional_metadata) {
    if (!read_text_into(reader, key) || !read_text_into(reader, value)) return false;
  }
  return reader.at_end();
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

void assign_authority(const std::optional<chain::Pubkey>& key, std::optional<std::string>& out) {
  if (!key) {
    out.reset();
    return;
  }
  const auto text = key->to_base58();
  if (out) {
    out->assign(text.view());
  } else {
    out.emplace(text.view());
  }
}

// Every field of the ledger record but `mint`.
Result<void> decode_into(std::span<const std::uint8_t> account_data, ledger::TokenMetadata& record) {
  const auto state = StateWithExtensions::unpack(account_data);
  if (!state) return fail("Failed to unpack mint data");
  if (state->extension_bytes.size() < kTokenMetadataOffset) return fail("Invalid metadata extension data");
  if (!read_record_into(state->extension_bytes.subspan(kTokenMetadataOffset), record)) {
    return fail("Failed to get metadata");
  }

  const std::string* derived_from = find_value(record.additional_metadata, kDerivedFromKey);
  if (!derived_from) return fail("Missing 'derived_from' in metadata");
  const auto chain_id = parse_chain_id(*derived_from);
  if (!chain_id) return fail("Invalid 'derived_from' value in metadata");

  // The origin mint sits under the chain number written canonically, so "007" finds key "7" and
  // "7" does not find key "007".
  std::array<char, std::numeric_limits<std::uint32_t>::digits10 + 1> digits;
  const auto written = std::to_chars(digits.data(), digits.data() + digits.size(), *chain_id);
  const std::string_view chain_key(digits.data(), static_cast<std::size_t>(written.ptr - digits.data()));
  const std::string* origin_mint = find_value(record.additional_metadata, chain_key);
  if (!origin_mint) return fail(fmt::format("Missing '{}' in metadata", chain_key));

  const Mint& mint = state->base;
  record.decimals = mint.decimals;
  assign_authority(mint.mint_authority, record.mint_authority);
  assign_authority(mint.freeze_authority, record.freeze_authority);
  mint.supply.assign_decimal_to(record.supply);
  record.origin_chain_id = *chain_id;
  record.origin_chain_mint.assign(*origin_mint);
  return {};
}

}  // namespace

std::optional<TokenMetadata> TokenMetadata::unpack(std::span<const std::uint8_t> bytes) {
  TokenMetadata record;
  if (!read_record_into(bytes, record)) return std::nullopt;
  return record;
}

Result<ledger::TokenMetadata> try_deserialize_token_metadata(std::span<const std::uint8_t> account_data,
                                                             std::string_view mint_address) {
  ledger::TokenMetadata record;
  if (auto decoded = decode_into(account_data, record); !decoded) return tl::unexpected(std::move(decoded.error()));
  record.mint = std::string(mint_address);
  return record;
}

Result<void> try_deserialize_token_metadata_into(std::span<const std::uint8_t> account_data,
                                                 const chain::Pubkey& mint_address, ledger::TokenMetadata& record) {
  if (auto decoded = decode_into(account_data, record); !decoded) return decoded;
  record.mint.assign(mint_address.to_base58().view());
  return {};
}

}  // namespace ds::token
