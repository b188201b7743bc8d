#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "chain/pubkey.hpp"
#include "common/error.hpp"
#include "token/ledger_token_metadata.hpp"

namespace ds::token {

/// The token-metadata extension record stored in a mint's extension area (Borsh encoded): two
/// 32-byte keys, which this program does not use, then name, symbol, URI and a key/value list.
struct TokenMetadata {
  std::string name;
  std::string symbol;
  std::string uri;
  std::vector<std::pair<std::string, std::string>> additional_metadata;

  /// Reads one record that fills `bytes` exactly. Nothing when the bytes run out, when a text is
  /// not valid UTF-8, or when any byte is left over. A declared length or count larger than what
  /// remains is refused before any memory is reserved for it.
  [[nodiscard]] static std::optional<TokenMetadata> unpack(std::span<const std::uint8_t> bytes);
};

/// Where the metadata record starts inside the extension area.
inline constexpr std::size_t kTokenMetadataOffset = 72;

/// The ledger record of one mint account: the mint's base state plus its token-metadata extension
/// (read from extension-area offset 72 to the end of `account_data`), with the origin chain taken
/// from the "derived_from" pair and the origin mint from the pair keyed by that chain number.
/// `mint_address` is copied into the record unchecked. Borrows its arguments for the call only; the
/// result owns all its texts. Fails with a message-only error: "Failed to unpack mint data",
/// "Invalid metadata extension data", "Failed to get metadata", "Missing 'derived_from' in
/// metadata", "Invalid 'derived_from' value in metadata" or "Missing '{chain}' in metadata".
[[nodiscard]] Result<ledger::TokenMetadata> try_deserialize_token_metadata(std::span<const std::uint8_t> account_data,
                                                                           std::string_view mint_address);

/// The same decoding into `record`, for a caller that decodes account after account: each text
/// takes the place of the one before in its memory, so a record that has held a mint of that
/// size takes the next without allocating. `mint` becomes the base58 text of `mint_address`,
/// written only once the account has turned out to be a mint with metadata. Fails with the same
/// errors; `record` then holds a mix of this account's fields and earlier ones.
[[nodiscard]] Result<void> try_deserialize_token_metadata_into(std::span<const std::uint8_t> account_data,
                                                               const chain::Pubkey& mint_address,
                                                               ledger::TokenMetadata& record);

}  // namespace ds::token
