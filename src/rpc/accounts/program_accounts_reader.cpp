/*
 * Turns the JSON events of a program accounts reply into keyed accounts, one event at a time,
 * whether or not a context comes with the list. OptionalContextReader picks the form from the
 * first event: an object goes through its record reader, while an array is offered to two
 * candidate readers until one drops out. KeyedAccountListReader decodes each account when its item
 * closes and either stores it or hands it to a consumer. A wrong shape ends the read at once, but
 * an account that does not decode is only remembered, and take_result() reports it after Done.
 */
#include "rpc/accounts/program_accounts_reader.hpp"

#include <fmt/format.h>

#include "common/text.hpp"

namespace ds::rpc {

using json::Event;
using json::EventKind;
using json::Status;

namespace {

constexpr std::string_view kOptionalContextMismatch = "data did not match any variant of untagged enum OptionalContext";

// Indices into kRpcResponseContextShape and kRpcKeyedAccountShape.
constexpr std::size_t kSlot = 0;
constexpr std::size_t kAccount = 1;

bool is_alnum_or_hyphen(char c) noexcept {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// False for an empty text, which is how the version check refuses a missing number, as in "1..2".
bool is_numeric(std::string_view s) noexcept {
  if (s.empty()) return false;
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Dot-separated identifiers, none empty; numeric ones without leading zeros when `strict_numbers`.
bool identifiers_ok(std::string_view s, bool strict_numbers) noexcept {
  // Catches a bare separator: "1.0.0-" and "1.0.0+" both arrive here as an empty text.
  if (s.empty()) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = s.find('.', start);
    const std::string_view part = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty()) return false;
    for (const char c : part) {
      if (!is_alnum_or_hyphen(c)) return false;
    }
    // With strict numbers "01" is refused, while "0" and "0a" pass: the first is a single digit,
    // the second not numeric.
    if (strict_numbers && is_numeric(part) && part.size() > 1 && part[0] == '0') return false;
    if (dot == std::string_view::npos) return true;
    // After a trailing dot `start` equals the size, so the next part is empty and "a." is refused.
    start = dot + 1;
  }
}

}  // namespace

bool is_semantic_version(std::string_view text) noexcept {
  std::string_view core = text;
  std::string_view pre;
  std::string_view build;
  // The build part is cut off before the first hyphen is looked for, because it may hold hyphens
  // itself: "1.2.3+a-b" has the build "a-b" and no pre-release.
  if (const auto plus = core.find('+'); plus != std::string_view::npos) {
    build = core.substr(plus + 1);
    core = core.substr(0, plus);
    if (!identifiers_ok(build, false)) return false;
  }
  if (const auto minus = core.find('-'); minus != std::string_view::npos) {
    pre = core.substr(minus + 1);
    core = core.substr(0, minus);
    if (!identifiers_ok(pre, true)) return false;
  }
  int parts = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = core.find('.', start);
    const std::string_view number =
        core.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!is_numeric(number) || (number.size() > 1 && number[0] == '0') || number.size() > 20) return false;
    // Both texts have 20 digits and no leading zero, so comparing them as text orders them as
    // numbers. The limit is the largest unsigned 64-bit value; one more, ending in 616, is
    // refused.
    if (number.size() == 20 && number > "18446744073709551615") return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 3;
}

// The two limit failures name the limit in force, so the message shows which bound the account
// passed; Undecodable falls through to the plain text.
std::string account_failure(DataFailure failure, const AccountLimits& limits) {
  switch (failure) {
    case DataFailure::Undecodable: break;
    case DataFailure::TooLarge:
      return fmt::format("{} with at most {} of data", kAccountFailure, size_text(limits.max_data));
    case DataFailure::Base58TooLong:
      return fmt::format("{} with at most {} of base58 text", kAccountFailure, size_text(limits.max_base58_text));
  }
  return std::string(kAccountFailure);
}

// ---- RpcResponseContextReader -------------------------------------------------------------------

void RpcResponseContextReader::reset() {
  record_.reset();
  slot_ = 0;
  api_version_.reset();
  text_.clear();
}

Status RpcResponseContextReader::read_api_version(const Event& e, std::string& error) {
  if (e.kind == EventKind::Null) {
    api_version_.reset();
    return Status::Done;
  }
  if (!json::is_string(e)) return json::invalid_type(e, "a semantic version string", error);
  // The string may come in several events, so text_ is judged only once append_string stops asking
  // for more.
  if (json::append_string(e, text_, error, kMaxApiVersion) == Status::More) return Status::More;
  if (text_.size() > kMaxApiVersion || !is_semantic_version(text_))
    return json::fail_with(fmt::format("invalid semantic version `{}`", printable(text_)), error);
  api_version_ = text_;
  return Status::Done;
}

Status RpcResponseContextReader::on_event(const Event& e, std::string& error) {
  return record_.on_event(e, error, [this](std::size_t member, const Event& ev, std::string& err) {
    return member == kSlot ? json::read_u64(ev, slot_, err) : read_api_version(ev, err);
  });
}

// ---- KeyedAccountListReader ---------------------------------------------------------------------

void KeyedAccountListReader::reset() {
  state_ = State::Start;
  item_.reset();
  pubkey_.clear();
  account_.reset();
  accounts_.clear();
  parse_failure_.reset();
  // The consumer is dropped too, so stream_to() must be called again after a reset.
  consumer_ = nullptr;
  stopped_ = false;
}

void KeyedAccountListReader::finish_item() {
  // The first failure is kept and ends decoding and hand-over; later items are still read for
  // their shape.
  if (parse_failure_) return;
  const auto key = chain::Pubkey::from_str(pubkey_);
  if (!key) {
    parse_failure_ = kPubkeyFailure;
    return;
  }
  // A streamed account's data is decoded into the storage the consumer handed back last time: a
  // consumer that copies the bytes (rather than keeping the vector) leaves it behind.
  auto account = consumer_ ? account_.decode_account(std::move(spare_data_)) : account_.decode_account();
  if (!account) {
    parse_failure_ = account_failure(account.error(), limits_);
    return;
  }
  if (!consumer_) {
    accounts_.emplace_back(*key, std::move(*account));
    return;
  }
  KeyedAccount keyed(*key, std::move(*account));
  // A false answer only sets the flag here; item_answered() turns it into the failure that ends
  // the read.
  stopped_ = !(*consumer_)(std::move(keyed));
  spare_data_ = std::move(keyed.second.data);
}

// May be called in the middle of a list: accounts collected so far go to the consumer first, in
// reply order, and later ones follow as they are decoded. If the consumer refuses the second of
// three held accounts, the third is cleared without being handed over and the call returns false.
bool KeyedAccountListReader::stream_to(const KeyedAccountConsumer* consumer) {
  consumer_ = consumer;
  if (!consumer_) return true;
  for (auto& account : accounts_) {
    if (!stopped_) stopped_ = !(*consumer_)(std::move(account));
  }
  accounts_.clear();
  return !stopped_;
}

Status KeyedAccountListReader::between_items(const Event& e, std::string& error) {
  switch (state_) {
    case State::Start:
      if (e.kind != EventKind::ArrayBegin) return json::invalid_type(e, "a sequence", error);
      state_ = State::Element;
      return Status::More;
    case State::Element:
      if (e.kind == EventKind::ArrayEnd) {
        state_ = State::Finished;
        return Status::Done;
      }
      // This event opens the item and is not used up here: on_other_event() sees the new state and
      // passes the same event to item_. The three readers of the item are reused, so they must be
      // emptied first.
      item_.reset();
      pubkey_.clear();
      account_.reset();
      state_ = State::Item;
      return Status::More;
    case State::Item:
    case State::Finished: break;
  }
  return json::fail_with("unexpected event after the end of a list", error);
}

Status KeyedAccountListReader::on_event(const Event& e, std::string& error) {
  // Nearly every event of a list belongs to an account: those go to the account's reader first
  // thing, past the item's record reader, and the rest of the work stays out of this path.
  if (state_ == State::Item && item_.reading() == kAccount) [[likely]] {
    const Status answer = account_.on_event(e, error);
    if (answer == Status::More) return Status::More;
    // The item's record reader did not see the events sent straight to account_, so it has to be
    // told how the member ended before it can read on.
    return item_answered(item_.member_answered(answer), error);
  }
  return on_other_event(e, error);
}

Status KeyedAccountListReader::on_other_event(const Event& e, std::string& error) {
  if (state_ != State::Item) {
    const Status answer = between_items(e, error);
    if (state_ != State::Item) return answer;  // else `e` begins an item
  }
  return item_answered(item_.on_event(e, error,
                                      [this](std::size_t member, const Event& ev, std::string& err) {
                                        return member == kAccount ? account_.on_event(ev, err)
                                                                  : json::append_string(ev, pubkey_, err, kMaxKeyText);
                                      }),
                       error);
}

// The end of an item is not the end of the list, so Done becomes More and the next event is read
// as a new element or the closing bracket. A failure or More passes through unchanged.
Status KeyedAccountListReader::item_answered(Status answer, std::string& error) {
  if (answer != Status::Done) return answer;
  finish_item();
  if (stopped_) return json::fail_with(json::kStoppedByTaker, error);
  state_ = State::Element;
  return Status::More;
}

// ---- OptionalContextReader ----------------------------------------------------------------------

void OptionalContextReader::reset() {
  state_ = State::Start;
  chosen_ = Chosen::None;
  response_.reset();
  context_.reset();
  // Resetting value_ and bare_ drops their pointers to consumer_, which itself stays set, so each
  // reply settles anew when streaming starts.
  value_.reset();
  context_alive_ = false;
  bare_alive_ = false;
  context_element_ = 0;
  context_element_open_ = false;
  bare_.reset();
}

Status OptionalContextReader::mismatch(std::string& error) {
  // Finished makes each later event answer with the same mismatch until reset().
  state_ = State::Finished;
  return json::fail_with(kOptionalContextMismatch, error);
}

Status OptionalContextReader::on_event(const Event& e, std::string& error) {
  switch (state_) {
    case State::Start:
      if (e.kind == EventKind::ObjectBegin) {
        // Only the context form is an object: its accounts can go to the consumer as they come.
        if (consumer_) value_.stream_to(&consumer_);
        state_ = State::Object;
        return on_object_event(e, error);
      }
      if (e.kind == EventKind::ArrayBegin) {
        state_ = State::Array;
        context_alive_ = true;
        // The opening bracket is the start of the list for bare_, but only the wrapper around
        // [context, value] for the other candidate, so context_ and value_ are not given it.
        bare_alive_ = bare_.on_event(e, scratch_) == Status::More;
        return Status::More;
      }
      return mismatch(error);
    case State::Object: return on_object_event(e, error);
    case State::Array: return on_array_event(e, error);
    case State::Finished: break;
  }
  return mismatch(error);
}

Status OptionalContextReader::on_object_event(const Event& e, std::string& error) {
  const Status answer = response_.on_event(e, error, [this](std::size_t member, const Event& ev, std::string& err) {
    return member == kValueMember ? value_.on_event(ev, err) : context_.on_event(ev, err);
  });
  return object_answered(answer, error);
}

// What the object form answers once its record reader has answered; any refusal below it is the
// untagged-enum mismatch.
Status OptionalContextReader::object_answered(Status answer, std::string& error) {
  if (answer == Status::Fail) return mismatch(error);
  if (answer == Status::Done) {
    chosen_ = Chosen::Context;
    state_ = State::Finished;
  }
  return answer;
}

// For a list whose events went past response_: the list's last answer is passed to the record
// reader, then judged as on the ordinary path, so a refusal gives the same mismatch.
Status OptionalContextReader::lane_ended(Status lane_answer, std::string& error) {
  return object_answered(response_.member_answered(lane_answer), error);
}

Status OptionalContextReader::on_array_event(const Event& e, std::string& error) {
  // A candidate's refusal only drops that candidate; its message is never the reply's.
  std::string& scratch = scratch_;
  Status context_status = Status::Fail;
  if (context_alive_) {
    // A closing bracket ends the wrapper only between elements; inside one it belongs to that
    // element. For [{"slot":5},[]] the first "]" finishes value_ and raises the count to 2, and
    // the second one gives Done.
    if (!context_element_open_ && e.kind == EventKind::ArrayEnd) {
      context_status = context_element_ == 2 ? Status::Done : Status::Fail;
    } else {
      if (!context_element_open_) {
        context_element_open_ = true;
        // A third element rules out the context form, which has exactly two.
        if (context_element_ >= 2) context_alive_ = false;
      }
      if (context_alive_) {
        const Status s = context_element_ == 0 ? context_.on_event(e, scratch) : value_.on_event(e, scratch);
        if (s == Status::Done) {
          context_element_open_ = false;
          ++context_element_;
        }
        context_status = s == Status::Fail ? Status::Fail : Status::More;
      }
    }
    if (context_status == Status::Fail) context_alive_ = false;
  }
  Status bare_status = Status::Fail;
  if (bare_alive_) {
    bare_status = bare_.on_event(e, scratch);
    if (bare_status == Status::Fail) bare_alive_ = false;
  }
  // Once one candidate is left, its accounts can go to the consumer as they come.
  if (consumer_ && context_alive_ != bare_alive_) {
    KeyedAccountListReader& survivor = context_alive_ ? value_ : bare_;
    // stream_to() first hands over what the survivor collected while both candidates were open;
    // the streaming() test keeps that from being repeated on each later event.
    if (!survivor.streaming() && !survivor.stream_to(&consumer_)) {
      state_ = State::Finished;
      return json::fail_with(json::kStoppedByTaker, error);
    }
  }
  // Tested before the bare list, so the context form wins a reply that both candidates accept. An
  // empty array has no context element and goes to the bare list.
  if (context_status == Status::Done) {
    chosen_ = Chosen::Context;
    state_ = State::Finished;
    return Status::Done;
  }
  if (bare_status == Status::Done && !context_alive_) {
    chosen_ = Chosen::Bare;
    state_ = State::Finished;
    return Status::Done;
  }
  if (!context_alive_ && !bare_alive_) return mismatch(error);
  return Status::More;
}

Result<std::vector<KeyedAccount>> OptionalContextReader::take_result() {
  if (chosen_ == Chosen::None) return fail(std::string(kNoWholeResult));
  KeyedAccountListReader& list = chosen_ == Chosen::Bare ? bare_ : value_;
  // If both candidates lasted to the closing bracket, nothing has been streamed yet, so the chosen
  // list is handed over now. With a remembered failure it is not, and the failure is returned
  // instead.
  if (consumer_ && !list.streaming() && !list.parse_failure() && !list.stream_to(&consumer_)) {
    return fail(std::string(json::kStoppedByTaker));
  }
  if (list.parse_failure()) return fail(*list.parse_failure());
  // Moves the accounts out, so a second call does not yield them again; when they were streamed
  // the list is empty.
  return std::move(list.accounts());
}

}  // namespace ds::rpc
