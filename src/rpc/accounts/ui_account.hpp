#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>
#include <tl/expected.hpp>

#include "common/error.hpp"
#include "rpc/accounts/account.hpp"
#include "rpc/accounts/account_limits.hpp"
#include "rpc/accounts/ui_account_encoding.hpp"

namespace ds::rpc {

/// The node's own parsed view of an account ("data" as an object); carries no raw bytes.
struct ParsedAccount {
  std::string program;
  boost::json::value parsed;
  std::uint64_t space = 0;

  friend bool operator==(const ParsedAccount&, const ParsedAccount&) = default;
};

/// The "data" member of an account, in the form the node sent it.
struct UiAccountData {
  /// A JSON string: base58 text.
  struct LegacyBinary {
    std::string text;
    friend bool operator==(const LegacyBinary&, const LegacyBinary&) = default;
  };
  /// An object: the node's parsed view.
  struct Json {
    ParsedAccount account;
    friend bool operator==(const Json&, const Json&) = default;
  };
  /// A two-element array: the encoded text and its encoding.
  struct Binary {
    std::string text;
    UiAccountEncoding encoding = UiAccountEncoding::Base64;
    friend bool operator==(const Binary&, const Binary&) = default;
  };

  std::variant<LegacyBinary, Json, Binary> value;

  /// The data bytes: base58 for LegacyBinary and Binary/base58, strict base64 for Binary/base64,
  /// base64 then a zstd stream for Binary/base64+zstd. Nothing for Json, Binary/binary,
  /// Binary/jsonParsed, for any text that does not decode and for data beyond `limits`. Empty
  /// text gives empty data.
  [[nodiscard]] std::optional<std::vector<std::uint8_t>> decode(const AccountLimits& limits = {}) const;

  friend bool operator==(const UiAccountData&, const UiAccountData&) = default;
};

/// The bytes of a `Binary` data text in `encoding` (see `UiAccountData::decode`).
[[nodiscard]] std::optional<std::vector<std::uint8_t>> decode_binary(std::string_view text, UiAccountEncoding encoding,
                                                                     const AccountLimits& limits = {});
/// The same into `out`, reusing its storage (base64 needs no allocation when `out` already holds a
/// buffer of the size); fails, with `out` unspecified, saying why there are no bytes. What passes
/// `limits` is refused before it is decoded whenever its length tells: base58 text beyond
/// max_base58_text, base64 text of more than max_data bytes; zstd output is refused as it passes
/// max_data.
[[nodiscard]] Expected<void, DataFailure> decode_binary_into(std::string_view text, UiAccountEncoding encoding,
                                                             std::vector<std::uint8_t>& out,
                                                             const AccountLimits& limits = {});

/// An account as the node sends it.
struct UiAccount {
  std::uint64_t lamports = 0;
  UiAccountData data;
  std::string owner;
  bool executable = false;
  std::uint64_t rent_epoch = 0;
  std::optional<std::uint64_t> space;

  friend bool operator==(const UiAccount&, const UiAccount&) = default;
};

/// Reads an account from one complete JSON text: an object or a six-element array (see
/// UiAccountReader). Fails with the reader's message.
[[nodiscard]] Result<UiAccount> read_ui_account(std::string_view json_text);
/// Reads an account from an already parsed value.
[[nodiscard]] Result<UiAccount> read_ui_account(const boost::json::value& value);

/// Turns an account into `Account`: the data bytes (UiAccountData::decode), then "owner" as a
/// Pubkey. Nothing when either does not decode; "space" is dropped.
[[nodiscard]] std::optional<Account> decode_account(const UiAccount& account, const AccountLimits& limits = {});

/// The debug form: UiAccount { lamports: 1, data: Binary("AQID", Base64), owner: "...", ... }.
[[nodiscard]] std::string debug_string(const UiAccount& account);

}  // namespace ds::rpc
