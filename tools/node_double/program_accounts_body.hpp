#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "common/error.hpp"
#include "node_double/mint_generator.hpp"
#include "node_double/moving_chain.hpp"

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

/// Writes keyed accounts as the node's JSON text, one at a time, into the caller's buffer:
/// {"pubkey":...,"account":{"lamports":...,"data":[TEXT,ENCODING],...}}.
class KeyedAccountWriter {
 public:
  /// Fails only when a zstd context cannot be made (base64+zstd).
  [[nodiscard]] static Result<KeyedAccountWriter> create(AccountEncoding encoding);

  /// Appends the keyed account of `account` to `out`. Fails only when compression does.
  [[nodiscard]] Result<void> append(const GeneratedAccount& account, std::string& out);

 private:
  struct ZstdFree {
    void operator()(void* ctx) const noexcept;
  };
  KeyedAccountWriter() = default;

  AccountEncoding encoding_ = AccountEncoding::Base64;
  std::unique_ptr<void, ZstdFree> zstd_;
  std::vector<std::uint8_t> compressed_;
};

/// Called with every account an array stream writes, ledger record included.
using AccountObserver = std::function<Result<void>(const GeneratedAccount&)>;

/// Where an array stream stands: the next account index to look at, whether the opening bracket
/// and an account are already written, whether the closing bracket is.
struct ArrayPosition {
  std::uint64_t next_index = 0;
  bool opened = false;
  bool any_account = false;
  bool closed = false;
};

/// The part of the generated sequence an array stream covers, beyond its filters: the indexes
/// before `end` (all of them when unset), of the accounts last written at or after
/// `changed_since_slot`; and ahead of them, when set, the later state of account `later_state_of`
/// (the same filters and slot apply to it).
struct ArraySpan {
  std::optional<std::uint64_t> end;
  std::uint64_t changed_since_slot = 0;
  std::optional<std::uint64_t> later_state_of;
  /// A moving chain (moving_chain.hpp): which places hold an account, in which state and written
  /// when; without it, every place holds its account in its first state.
  std::shared_ptr<const ChainState> chain{};
};

/// The JSON array of keyed accounts of a configuration ("[" account ("," account)* "]"), the
/// accounts that match every filter in index order, produced piece by piece from any position:
/// nothing but the current account is held.
class AccountArrayStream {
 public:
  [[nodiscard]] static Result<AccountArrayStream> create(const GeneratorConfig& accounts, AccountEncoding encoding,
                                                         std::vector<AccountFilter> filters, ArrayPosition from = {},
                                                         AccountObserver observer = {}, ArraySpan span = {});

  /// Appends whole accounts to `out` (and the brackets where they fall) until `out` holds at least
  /// `target` bytes or the array is complete. Fails when compression or the observer does.
  [[nodiscard]] Result<void> fill(std::string& out, std::size_t target);

  [[nodiscard]] bool done() const noexcept { return position_.closed; }
  [[nodiscard]] const ArrayPosition& position() const noexcept { return position_; }
  /// Counts over the accounts written by this stream.
  [[nodiscard]] const GenerationStats& stats() const noexcept { return stats_; }

 private:
  AccountArrayStream(const GeneratorConfig& accounts, KeyedAccountWriter writer, std::vector<AccountFilter> filters,
                     ArrayPosition from, AccountObserver observer, ArraySpan span);
  // Writes `account_` when it passes the filters and the slot, counting it.
  [[nodiscard]] Result<void> put_if_selected(std::string& out);

  GeneratorConfig config_;
  KeyedAccountWriter writer_;
  std::vector<AccountFilter> filters_;
  ArrayPosition position_;
  AccountObserver observer_;
  ArraySpan span_;
  bool later_state_done_ = false;
  GeneratedAccount account_;
  GenerationStats stats_;
};

/// How a generated reply is built.
struct BodyOptions {
  /// How much of the account array to keep (its head, rounded up to a whole account).
  std::size_t cache_bytes = std::size_t{64} << 20;
  /// Go through the whole array once at build time, to know its size and counts, even past what
  /// is kept.
  bool measure = true;
  /// Sees every account of that pass (implies `measure`).
  AccountObserver observer;
  /// The chain the reply shows (ArraySpan::chain), when it moves.
  std::shared_ptr<const ChainState> chain;
};

/// A generated getProgramAccounts reply, shared by every request: the prefix, the keyed-account
/// array and a suffix that carries the request's id. At most `cache_bytes` of the array (its head,
/// in whole accounts) are kept; a request that reads further has the rest generated again as it is
/// sent, so a reply of any size takes bounded memory.
class ProgramAccountsBody {
 public:
  /// Generates the accounts of `accounts` that match every filter and writes them in `encoding`
  /// (base58 is slow for large data: it is quadratic in the account size). Fails when compression
  /// or the observer does.
  [[nodiscard]] static Result<ProgramAccountsBody> build(const GeneratorConfig& accounts, AccountEncoding encoding,
                                                         ReplyForm form, std::uint64_t slot,
                                                         std::span<const AccountFilter> filters = {},
                                                         BodyOptions options = {});
  [[nodiscard]] static Result<ProgramAccountsBody> build(const GeneratorConfig& accounts, AccountEncoding encoding,
                                                         ReplyForm form, std::uint64_t slot, BodyOptions options) {
    return build(accounts, encoding, form, slot, {}, std::move(options));
  }

  /// The JSON-RPC envelope in front of the array (up to and including "value": or "result":).
  [[nodiscard]] const std::string& prefix() const noexcept { return prefix_; }
  /// The kept head of the array: all of it when `complete()`.
  [[nodiscard]] const std::string& cached() const noexcept { return cached_; }
  [[nodiscard]] bool complete() const noexcept { return rest_from_.closed; }
  /// A stream of the array after the kept head (nothing when `complete()`).
  [[nodiscard]] Result<AccountArrayStream> rest() const;
  /// The envelope after the array, ending with "id" set to `id_json` (a JSON value's text).
  [[nodiscard]] std::string suffix(std::string_view id_json) const;
  /// Byte length of the whole reply for an id text of `id_json`; known when the array was measured
  /// or is kept whole.
  [[nodiscard]] std::optional<std::size_t> size(std::string_view id_json) const;

  /// Counts over every account of the array; known when it was measured or is kept whole.
  [[nodiscard]] const std::optional<GenerationStats>& stats() const noexcept { return stats_; }
  [[nodiscard]] const GeneratorConfig& config() const noexcept { return config_; }
  [[nodiscard]] AccountEncoding encoding() const noexcept { return encoding_; }
  [[nodiscard]] ReplyForm form() const noexcept { return form_; }

  /// Writes the whole reply, with id `id_json`, to `path` (replacing it), piece by piece.
  [[nodiscard]] Result<void> write_to_file(const std::filesystem::path& path, std::string_view id_json = "0") const;

 private:
  ProgramAccountsBody() = default;

  GeneratorConfig config_;
  AccountEncoding encoding_ = AccountEncoding::Base64;
  ReplyForm form_ = ReplyForm::Context;
  std::vector<AccountFilter> filters_;
  std::string prefix_;
  std::string cached_;
  ArrayPosition rest_from_;
  std::optional<std::uint64_t> array_size_;
  std::optional<GenerationStats> stats_;
  std::shared_ptr<const ChainState> chain_;
};

/// Appends the padded standard base64 text of `bytes` to `out`, without a temporary.
void append_base64(std::span<const std::uint8_t> bytes, std::string& out);

}  // namespace ds::tools
