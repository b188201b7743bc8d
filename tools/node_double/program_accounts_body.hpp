#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "common/error.hpp"
#include "node_double/mint_generator.hpp"

namespace ds::tools {

/// How account data is written in the reply: the node's encoding names.
enum class AccountEncoding : std::uint8_t { Base64, Base58, Base64Zstd };

/// The name on the wire: "base64", "base58" or "base64+zstd".
[[nodiscard]] std::string_view to_string(AccountEncoding encoding) noexcept;
/// The encoding of a wire name; nothing for any other text.
[[nodiscard]] std::optional<AccountEncoding> parse_account_encoding(std::string_view name) noexcept;

/// The shape of the result: {"context":{...},"value":[...]} or the bare array.
enum class ReplyForm : std::uint8_t { Context, Bare };

/// "context" or "bare".
[[nodiscard]] std::string_view to_string(ReplyForm form) noexcept;
/// The form of "context" or "bare"; nothing for any other text.
[[nodiscard]] std::optional<ReplyForm> parse_reply_form(std::string_view name) noexcept;

/// A server-side filter of the request: the account's data holds `bytes` at `offset` (memcmp), or
/// is exactly `data_size` bytes long (dataSize).
struct AccountFilter {
  std::optional<std::size_t> data_size;
  std::size_t offset = 0;
  std::vector<std::uint8_t> bytes;

  [[nodiscard]] bool matches(std::span<const std::uint8_t> data) const noexcept;
};

/// The filters of a getProgramAccounts request's configuration object ({"filters": [...]}, absent
/// or null for none): {"dataSize": n} and {"memcmp": {"offset": n, "bytes": text, "encoding":
/// "base58" (the default) or "base64"}}. Nothing when a filter cannot be read.
[[nodiscard]] std::optional<std::vector<AccountFilter>> read_filters(const boost::json::value& config);

/// The API version the double reports in the context form.
inline constexpr std::string_view kApiVersion = "2.1.6";

/// A generated getProgramAccounts reply, built once and shared by every request: the reply is the
/// prefix, the keyed-account array and a suffix that carries the request's id. The array is the
/// only large piece; nothing here copies it.
class ProgramAccountsBody {
 public:
  /// Generates every account of `accounts` and writes the array in `encoding` (base58 is slow for
  /// large data: it is quadratic in the account size), leaving out the accounts that do not match
  /// every filter. Fails only when compression does.
  [[nodiscard]] static Result<ProgramAccountsBody> build(const GeneratorConfig& accounts, AccountEncoding encoding,
                                                         ReplyForm form, std::uint64_t slot,
                                                         std::span<const AccountFilter> filters = {});

  /// The JSON-RPC envelope in front of the array (up to and including "value": or "result":).
  [[nodiscard]] const std::string& prefix() const noexcept { return prefix_; }
  /// The JSON array of keyed accounts, in index order.
  [[nodiscard]] const std::string& accounts_json() const noexcept { return accounts_; }
  /// The envelope after the array, ending with "id" set to `id_json` (a JSON value's text).
  [[nodiscard]] std::string suffix(std::string_view id_json) const;
  /// Byte length of the whole reply for an id text of `id_json`.
  [[nodiscard]] std::size_t size(std::string_view id_json) const;

  [[nodiscard]] const GenerationStats& stats() const noexcept { return stats_; }
  [[nodiscard]] const GeneratorConfig& config() const noexcept { return config_; }
  [[nodiscard]] AccountEncoding encoding() const noexcept { return encoding_; }
  [[nodiscard]] ReplyForm form() const noexcept { return form_; }

  /// Writes the whole reply, with id `id_json`, to `path` (replacing it).
  [[nodiscard]] Result<void> write_to_file(const std::filesystem::path& path, std::string_view id_json = "0") const;

 private:
  ProgramAccountsBody() = default;

  GeneratorConfig config_;
  AccountEncoding encoding_ = AccountEncoding::Base64;
  ReplyForm form_ = ReplyForm::Context;
  std::string prefix_;
  std::string accounts_;
  GenerationStats stats_;
};

/// Appends the padded standard base64 text of `bytes` to `out`, without a temporary.
void append_base64(std::span<const std::uint8_t> bytes, std::string& out);

}  // namespace ds::tools
