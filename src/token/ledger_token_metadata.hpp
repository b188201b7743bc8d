#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "common/error.hpp"

namespace ds::ledger {

/// What the ledger keeps about a token: a mint and its metadata extension flattened into texts and
/// numbers. Its JSON form (see `to_json`) is stored in `mint_accounts.deserialized_data`.
struct TokenMetadata {
  std::string name;
  std::string mint;
  std::string symbol;
  std::string uri;
  std::uint8_t decimals = 0;
  std::optional<std::string> mint_authority;
  std::optional<std::string> freeze_authority;
  /// The unsigned 256-bit supply in decimal digits.
  std::string supply;
  std::uint32_t origin_chain_id = 0;
  std::string origin_chain_mint;
  std::vector<std::pair<std::string, std::string>> additional_metadata;

  friend bool operator==(const TokenMetadata&, const TokenMetadata&) = default;
};

/// The JSON object of the record: eleven members in field order, camel-case keys, null for an
/// absent authority, `supply` as a string. Every part of the value is allocated from `storage`
/// (the default heap when none is given). Fails only when memory runs out.
[[nodiscard]] Result<boost::json::value> to_json(const TokenMetadata& record,
                                                 boost::json::storage_ptr storage = {}) noexcept;

/// The compact JSON text of `to_json(record)`, byte for byte what `boost::json::serialize` makes
/// of that value, written without building the value: no spaces, the members in order, `"` and `\`
/// escaped, the controls below U+0020 as \b \t \n \f \r or \u00xx (lower-case hex), every other
/// byte as it is. `json_text_bound` is the most it can take (every byte of every text escaped as
/// \u00xx); `write_json_text` writes it into `out`, which must hold at least that many bytes, and
/// returns its length.
[[nodiscard]] std::size_t json_text_bound(const TokenMetadata& record) noexcept;
[[nodiscard]] std::size_t write_json_text(const TokenMetadata& record, char* out) noexcept;

/// The same text appended to `out`. Fails only when memory runs out.
[[nodiscard]] Result<void> append_json_text(const TokenMetadata& record, std::string& out) noexcept;

}  // namespace ds::ledger
