#pragma once

// Incremental reader of the "result" of a getProgramAccounts reply (OptionalContext), built for
// replies of gigabytes: accounts are decoded one by one as their closing event arrives, and no
// text is kept beyond the current account.
//
// Plugging it into a streaming reply parser: forward the events of the reply's "result" member
// to OptionalContextReader::on_event (json/events.hpp protocol). When it answers Done, call
// take_result(). When it answers Fail, the result did not have the shape of either form and
// `error` holds the untagged-enum message (kOptionalContextMismatch in the .cpp). To read a whole
// text or an in-memory value, use json::read_text or json::read_value, then take_result().
//
// Accepted forms, tried in this order:
//   1. {"context": RpcResponseContext, "value": [RpcKeyedAccount, ...]}   (or [context, value])
//   2. [RpcKeyedAccount, ...]
// RpcResponseContext: {"slot": u64, "apiVersion": Semantic Versioning 2.0.0 string or null/absent}
// (or [slot, apiVersion]); RpcKeyedAccount: {"pubkey": string, "account": UiAccount} (or
// [pubkey, account]). Unknown members are skipped, repeated members fail, the context is read
// and dropped.
//
// As in a read-then-convert pipeline, shape errors anywhere win over content errors: a "pubkey"
// that is not a 32-byte base58 key or an account that does not decode is remembered at the first
// failing account, the rest is still checked for shape, and only then reported by take_result().
// Accounts after the first content failure are not decoded.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "chain/pubkey.hpp"
#include "common/error.hpp"
#include "rpc/accounts/account.hpp"
#include "rpc/accounts/account_limits.hpp"
#include "rpc/accounts/ui_account_reader.hpp"
#include "rpc/json/events.hpp"
#include "rpc/json/record_reader.hpp"

namespace ds::rpc {

using KeyedAccount = std::pair<chain::Pubkey, Account>;

/// What a keyed account that does not decode is reported as: the name of the part that did not.
inline constexpr std::string_view kPubkeyFailure = "Pubkey";             ///< the address
inline constexpr std::string_view kAccountFailure = "Account from rpc";  ///< its data or owner
/// What take_result() reports when the reader has not read a result to its end.
inline constexpr std::string_view kNoWholeResult = "a whole result";

/// kAccountFailure, or for data beyond `limits` what was wanted instead: "Account from rpc with at
/// most 10 MiB of data", "Account from rpc with at most 16 KiB of base58 text".
[[nodiscard]] std::string account_failure(DataFailure failure, const AccountLimits& limits);

/// Takes each decoded account as soon as its reader knows the reply's form, instead of the
/// reader's own list, and returns whether to go on: false stops the read (the reader then fails
/// with json::kStoppedByTaker and says stopped()). Accounts it has taken are still part of a reply
/// that may fail later: the caller keeps them only when the whole read succeeds.
using KeyedAccountConsumer = std::function<bool(KeyedAccount&&)>;

/// True when `text` is a Semantic Versioning 2.0.0 version (major.minor.patch, optional
/// -pre.release and +build parts, no leading zeros in numeric parts).
[[nodiscard]] bool is_semantic_version(std::string_view text) noexcept;

/// The longest API version text read; a version is a few characters.
inline constexpr std::size_t kMaxApiVersion = 256;

/// RpcResponseContext's members, in the order of its array form.
inline constexpr json::RecordShape<2> kRpcResponseContextShape{
    "struct RpcResponseContext", {{{"slot"}, {"apiVersion", /*required=*/false}}}, true, json::Surplus::Refused};

/// Reads an RpcResponseContext; keeps the slot and the API version text. An API version longer
/// than kMaxApiVersion is refused as not a version.
class RpcResponseContextReader {
 public:
  json::Status on_event(const json::Event& e, std::string& error);
  void reset();
  [[nodiscard]] std::uint64_t slot() const noexcept { return slot_; }
  [[nodiscard]] const std::optional<std::string>& api_version() const noexcept { return api_version_; }

 private:
  json::Status read_api_version(const json::Event& e, std::string& error);

  json::RecordReader<kRpcResponseContextShape> record_;
  std::uint64_t slot_ = 0;
  std::optional<std::string> api_version_;
  std::string text_;
};

/// RpcKeyedAccount's members, in the order of its array form.
inline constexpr json::RecordShape<2> kRpcKeyedAccountShape{
    "struct RpcKeyedAccount", {{{"pubkey"}, {"account"}}}, true, json::Surplus::Refused};

/// Reads an array of RpcKeyedAccount and decodes each account as soon as it is complete. A
/// "pubkey" text longer than kMaxKeyText keeps only its first kMaxKeyText + 1 bytes.
class KeyedAccountListReader final : public json::EventReader {
 public:
  explicit KeyedAccountListReader(const AccountLimits& limits = {}) : limits_(limits), account_(limits) {}
  json::Status on_event(const json::Event& e, std::string& error) override;
  void reset();
  /// After Done: the decoded pairs in reply order (all of them only when `parse_failure` is empty).
  [[nodiscard]] std::vector<KeyedAccount>& accounts() noexcept { return accounts_; }
  /// After Done: kPubkeyFailure or account_failure() for the first account that did not decode.
  [[nodiscard]] const std::optional<std::string>& parse_failure() const noexcept { return parse_failure_; }
  /// From now on hands decoded accounts to `consumer` (not owned), the ones kept so far first.
  /// False when the consumer stopped the read meanwhile.
  bool stream_to(const KeyedAccountConsumer* consumer);
  [[nodiscard]] bool streaming() const noexcept { return consumer_ != nullptr; }
  /// The consumer stopped the read: the reader failed with json::kStoppedByTaker.
  [[nodiscard]] bool stopped() const noexcept { return stopped_; }

 private:
  enum class State : std::uint8_t { Start, Element, Item, Finished };
  json::Status on_other_event(const json::Event& e, std::string& error);
  json::Status between_items(const json::Event& e, std::string& error);
  json::Status item_answered(json::Status answer, std::string& error);
  void finish_item();

  State state_ = State::Start;
  AccountLimits limits_;
  json::RecordReader<kRpcKeyedAccountShape> item_;
  std::string pubkey_;
  UiAccountReader account_;
  std::vector<KeyedAccount> accounts_;
  std::optional<std::string> parse_failure_;
  const KeyedAccountConsumer* consumer_ = nullptr;
  bool stopped_ = false;
  std::vector<std::uint8_t> spare_data_;  // storage for the next streamed account's data
};

/// The object form of the result (Response): both members required.
inline constexpr json::RecordShape<2> kResponseShape{"struct Response", {{{"context"}, {"value"}}}, false};

/// Reads the "result" of getProgramAccounts in either form (see the top of this header).
class OptionalContextReader {
 public:
  /// A reader that refuses account data beyond `limits` (see KeyedAccountListReader).
  explicit OptionalContextReader(const AccountLimits& limits = {}) : value_(limits), bare_(limits) {}

  /// Takes the next event of the result value. Fails only with the untagged-enum message
  /// (kOptionalContextMismatch in the .cpp), whatever the reader below refused.
  json::Status on_event(const json::Event& e, std::string& error);
  void reset();

  /// Hands each account to `consumer` (which must outlive the reader) as soon as the reply's form
  /// is known, so a large reply is never held twice; take_result() then yields an empty list on
  /// success. Call before the first event.
  void stream_to(KeyedAccountConsumer consumer) { consumer_ = std::move(consumer); }

  /// While the accounts list of an object-form result is being read: its reader, which may take
  /// the list's events directly (see ResultReader::lane). nullptr otherwise.
  [[nodiscard]] json::EventReader* lane() noexcept {
    return state_ == State::Object && response_.reading() == kValueMember ? &value_ : nullptr;
  }
  /// This reader's answer to the event that the lent-out list reader answered with Done or Fail.
  json::Status lane_ended(json::Status lane_answer, std::string& error);

  /// After Done: the pairs in reply order (moved out), or a failure whose message names what did
  /// not decode in the first account that failed: kPubkeyFailure or account_failure(). Before
  /// Done (no result, or one cut short) it fails with kNoWholeResult; once the consumer stopped
  /// the read, with json::kStoppedByTaker.
  [[nodiscard]] Result<std::vector<KeyedAccount>> take_result();
  /// The consumer stopped the read (then the reader failed, whatever it said).
  [[nodiscard]] bool stopped() const noexcept { return value_.stopped() || bare_.stopped(); }
  /// After Done: whether the context form was read, and its slot / API version.
  [[nodiscard]] bool had_context() const noexcept { return chosen_ == Chosen::Context; }
  [[nodiscard]] const RpcResponseContextReader& context() const noexcept { return context_; }

 private:
  enum class State : std::uint8_t { Start, Object, Array, Finished };
  enum class Chosen : std::uint8_t { None, Context, Bare };
  static constexpr std::size_t kValueMember = 1;  // in kResponseShape
  json::Status mismatch(std::string& error);
  json::Status on_object_event(const json::Event& e, std::string& error);
  json::Status object_answered(json::Status answer, std::string& error);
  json::Status on_array_event(const json::Event& e, std::string& error);

  State state_ = State::Start;
  Chosen chosen_ = Chosen::None;
  json::RecordReader<kResponseShape> response_;
  // The context form: as an object, or as the two-element array [context, value].
  RpcResponseContextReader context_;
  KeyedAccountListReader value_;
  // An array result may be either form until its first elements tell them apart; both readers
  // follow it while they both still accept it.
  bool context_alive_ = false;
  bool bare_alive_ = false;
  std::size_t context_element_ = 0;
  bool context_element_open_ = false;
  KeyedAccountListReader bare_;
  std::string scratch_;
  KeyedAccountConsumer consumer_;
};

}  // namespace ds::rpc
