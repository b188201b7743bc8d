#pragma once

// Incremental reader of the "result" of a getProgramAccountsV2 reply: one page of a program's
// accounts and the cursor of the next page. Built like the getProgramAccounts reader beside it
// (program_accounts_reader.hpp), for pages of up to 10,000 accounts: accounts are decoded one by
// one as their closing event arrives and handed to the consumer, and no text is kept beyond the
// current account and the cursor.
//
// Accepted forms (objects only; members in any order, unknown members skipped, a member given
// twice refused):
//   1. {"accounts": [RpcKeyedAccount, ...], "paginationKey": string or null}
//   2. {"context": RpcResponseContext, "value": <form 1>}          (withContext: true)
// "paginationKey" is required: a page that does not say whether another follows cannot be taken
// for the last one. A string cursor is 1 to kMaxPaginationKey bytes. A result with members of both
// forms is refused as soon as the second form's member arrives: its accounts may already have
// been handed over by then.
//
// Failures are the messages of the part that refused ("missing field `paginationKey`",
// "invalid type: integer `5`, expected a pagination key (string or null)"). As with the other
// reader, an address or account that does not decode is remembered, the rest is still checked for
// shape, and take_result() reports it; shape failures win.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "rpc/accounts/account_limits.hpp"
#include "rpc/accounts/program_accounts_reader.hpp"
#include "rpc/json/events.hpp"
#include "rpc/json/record_reader.hpp"

namespace ds::rpc {

/// The longest cursor taken from a node; real ones are a few dozen bytes.
inline constexpr std::size_t kMaxPaginationKey = std::size_t{1} << 10;

/// The page object (form 1 above, and the "value" of form 2), in member order.
inline constexpr json::RecordShape<2> kProgramAccountsPageShape{
    "a page of program accounts", {{{"accounts"}, {"paginationKey"}}}, false};

/// The result object: the members of both forms, none required by the record itself (the reader
/// checks them once it knows the form).
inline constexpr json::RecordShape<4> kProgramAccountsPageResultShape{
    "a page of program accounts",
    {{{"accounts", false}, {"paginationKey", false}, {"context", false}, {"value", false}}},
    false};

/// Reads the "result" of getProgramAccountsV2 in either form (see the top of this header).
class ProgramAccountsPageReader {
 public:
  /// A reader that refuses account data beyond `limits` (see KeyedAccountListReader).
  explicit ProgramAccountsPageReader(const AccountLimits& limits = {}) : list_(limits) {}

  /// Takes the next event of the result value (json/events.hpp protocol).
  json::Status on_event(const json::Event& e, std::string& error);
  void reset();

  /// Hands each account to `consumer` as soon as it is decoded; take_result() then yields an
  /// empty list on success. Call before the first event; the reader must not move afterwards.
  void stream_to(KeyedAccountConsumer consumer) { consumer_ = std::move(consumer); }

  /// While the accounts list is being read (in either form): its reader, which may take the
  /// list's events directly (see ResultReader::lane). nullptr otherwise.
  [[nodiscard]] json::EventReader* lane() noexcept {
    // Not before the list's first event: that one goes through this reader, which checks where
    // the list stands.
    if (!list_started_) return nullptr;
    const auto member = result_.reading();
    if (member == kAccounts || (member == kValue && page_.reading() == kAccounts)) return &list_;
    return nullptr;
  }
  /// This reader's answer to the event that the lent-out list reader answered with Done or Fail.
  json::Status lane_ended(json::Status lane_answer, std::string& error);

  /// After Done: the accounts in reply order (moved out; none when streamed), or a failure whose
  /// message names what did not decode in the first account that failed. Before Done (no result,
  /// or one cut short) it fails with kNoWholeResult.
  [[nodiscard]] Result<std::vector<KeyedAccount>> take_result();
  /// The consumer stopped the read (then the reader failed, whatever it said).
  [[nodiscard]] bool stopped() const noexcept { return list_.stopped(); }
  /// After Done: the cursor of the next page; nothing when this page is the last.
  [[nodiscard]] const std::optional<std::string>& pagination_key() const noexcept { return pagination_key_; }
  /// After Done: whether the context form was read, and its slot / API version.
  [[nodiscard]] bool had_context() const noexcept { return form_ == Form::Context; }
  [[nodiscard]] const RpcResponseContextReader& context() const noexcept { return context_; }

 private:
  enum class Form : std::uint8_t { Unknown, Plain, Context };
  // Indices into kProgramAccountsPageResultShape; the first two are also kProgramAccountsPageShape's.
  static constexpr std::size_t kAccounts = 0;
  static constexpr std::size_t kPaginationKey = 1;
  static constexpr std::size_t kContext = 2;
  static constexpr std::size_t kValue = 3;

  json::Status read_result_member(std::size_t member, const json::Event& e, std::string& error);
  json::Status read_page_member(std::size_t member, const json::Event& e, std::string& error);
  json::Status read_pagination_key(const json::Event& e, std::string& error);
  json::Status result_answered(json::Status answer, std::string& error);

  json::RecordReader<kProgramAccountsPageResultShape> result_;
  json::RecordReader<kProgramAccountsPageShape> page_;
  Form form_ = Form::Unknown;
  std::size_t form_member_ = 0;  // the member that chose the form, for the message of a mix
  std::uint32_t seen_ = 0;       // result members seen, one bit each
  bool done_ = false;            // the result was read to its end
  RpcResponseContextReader context_;
  KeyedAccountListReader list_;
  bool list_started_ = false;
  std::string key_text_;
  std::optional<std::string> pagination_key_;
  KeyedAccountConsumer consumer_;
};

}  // namespace ds::rpc
