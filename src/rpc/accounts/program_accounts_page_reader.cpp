/*
 * Reads one page of accounts from a stream of JSON events, in either of two forms: the accounts
 * and pagination key directly in the result, or the same pair inside a value that stands beside a
 * context. Events pass from the result record to a member reader, and for the value through a
 * second record, so both forms end in the same code for the list and the key. Every answer leaves
 * through one check, which marks the result whole, and the accounts can be taken only after that.
 * A reset must come before the next result.
 */
#include "rpc/accounts/program_accounts_page_reader.hpp"

#include <array>
#include <string_view>

#include <fmt/format.h>

#include "common/text.hpp"

namespace ds::rpc {

using json::Event;
using json::EventKind;
using json::Status;

namespace {

constexpr std::string_view key_of(std::size_t member) { return kProgramAccountsPageResultShape.members[member].key; }

}  // namespace

// The consumer is kept, so a reader set up for streaming still streams after a reset.
void ProgramAccountsPageReader::reset() {
  result_.reset();
  page_.reset();
  form_ = Form::Unknown;
  form_member_ = 0;
  seen_ = 0;
  done_ = false;
  context_.reset();
  list_.reset();
  list_started_ = false;
  key_text_.clear();
  pagination_key_.reset();
}

Status ProgramAccountsPageReader::on_event(const Event& e, std::string& error) {
  // Attached here rather than in stream_to, so that a reader moved before it reads holds no stale
  // pointer to its own consumer.
  if (consumer_ && !list_.streaming()) list_.stream_to(&consumer_);
  const Status answer = result_.on_event(e, error, [this](std::size_t member, const Event& ev, std::string& err) {
    return read_result_member(member, ev, err);
  });
  return result_answered(answer, error);
}

// Takes the answer for a list whose end was reached outside on_event and passes it outwards,
// innermost record first: through the page only when the list sits inside the value, then through
// the result.
Status ProgramAccountsPageReader::lane_ended(Status lane_answer, std::string& error) {
  if (result_.reading() == kValue) lane_answer = page_.member_answered(lane_answer);
  return result_answered(result_.member_answered(lane_answer), error);
}

Status ProgramAccountsPageReader::read_result_member(std::size_t member, const Event& e, std::string& error) {
  const Form form = member == kContext || member == kValue ? Form::Context : Form::Plain;
  if (form_ == Form::Unknown) {
    // The first member fixes the form, and is remembered so that the error can name both sides of
    // a mix, such as accounts after a context.
    form_ = form;
    form_member_ = member;
  } else if (form_ != form) {
    return json::fail_with(fmt::format("unexpected field `{}` beside `{}`", key_of(member), key_of(form_member_)),
                           error);
  }
  seen_ |= std::uint32_t{1} << member;
  switch (member) {
    case kContext: return context_.on_event(e, error);
    case kValue:
      return page_.on_event(e, error, [this](std::size_t page_member, const Event& ev, std::string& err) {
        return read_page_member(page_member, ev, err);
      });
    default: return read_page_member(member, e, error);
  }
}

// Called with member numbers from both records, so the accounts must have the same number in each.
Status ProgramAccountsPageReader::read_page_member(std::size_t member, const Event& e, std::string& error) {
  if (member != kAccounts) return read_pagination_key(e, error);
  list_started_ = true;
  return list_.on_event(e, error);
}

Status ProgramAccountsPageReader::read_pagination_key(const Event& e, std::string& error) {
  if (e.kind == EventKind::Null) {
    pagination_key_.reset();
    return Status::Done;
  }
  if (!json::is_string(e)) return json::invalid_type(e, "a pagination key (string or null)", error);
  if (json::append_string(e, key_text_, error, kMaxPaginationKey) == Status::More) return Status::More;
  // A cursor is sent back as it came: one that is too long to keep, or empty, cannot be.
  if (key_text_.size() > kMaxPaginationKey) {
    return json::fail_with(fmt::format("a pagination key longer than {}", size_text(kMaxPaginationKey)), error);
  }
  if (key_text_.empty()) return json::fail_with("an empty pagination key", error);
  pagination_key_ = std::move(key_text_);
  // A moved-from string has no specified content, so it is emptied before another key is appended.
  key_text_.clear();
  return Status::Done;
}

// An empty object leaves the form unknown and is held to the plain one, so the accounts are
// reported missing. A null pagination key still counts as seen.
Status ProgramAccountsPageReader::result_answered(Status answer, std::string& error) {
  if (answer != Status::Done) return answer;
  // The record itself requires nothing: which members must be there depends on the form.
  const std::array<std::size_t, 2> required = form_ == Form::Context
                                                  ? std::array<std::size_t, 2>{kContext, kValue}
                                                  : std::array<std::size_t, 2>{kAccounts, kPaginationKey};
  for (const std::size_t member : required) {
    if (!(seen_ & (std::uint32_t{1} << member))) return json::missing_member(key_of(member), error);
  }
  done_ = true;
  return Status::Done;
}

Result<std::vector<KeyedAccount>> ProgramAccountsPageReader::take_result() {
  if (!done_) return fail(std::string(kNoWholeResult));
  if (list_.parse_failure()) return fail(*list_.parse_failure());
  // Moves the list out, so the accounts can be taken once per result.
  return std::move(list_.accounts());
}

}  // namespace ds::rpc
