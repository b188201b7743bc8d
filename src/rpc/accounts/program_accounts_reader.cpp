#include "rpc/accounts/program_accounts_reader.hpp"

#include <fmt/format.h>

namespace ds::rpc {

using json::Event;
using json::EventKind;
using json::Status;

namespace {

constexpr std::string_view kOptionalContextMismatch = "data did not match any variant of untagged enum OptionalContext";

bool is_alnum_or_hyphen(char c) noexcept {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool is_numeric(std::string_view s) noexcept {
  if (s.empty()) return false;
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Dot-separated identifiers, none empty; numeric ones without leading zeros when `strict_numbers`.
bool identifiers_ok(std::string_view s, bool strict_numbers) noexcept {
  if (s.empty()) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = s.find('.', start);
    const std::string_view part = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty()) return false;
    for (const char c : part) {
      if (!is_alnum_or_hyphen(c)) return false;
    }
    if (strict_numbers && is_numeric(part) && part.size() > 1 && part[0] == '0') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

bool is_semantic_version(std::string_view text) noexcept {
  std::string_view core = text;
  std::string_view pre;
  std::string_view build;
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
    if (number.size() == 20 && number > "18446744073709551615") return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 3;
}

// ---- RpcResponseContextReader -------------------------------------------------------------------

void RpcResponseContextReader::reset() {
  state_ = State::Start;
  array_form_ = false;
  field_ = 0;
  seen_ = 0;
  element_ = 0;
  in_string_ = false;
  slot_ = 0;
  api_version_.reset();
  text_.clear();
  skip_.reset();
}

Status RpcResponseContextReader::value_done() {
  if (array_form_) {
    ++element_;
    state_ = State::Element;
  } else {
    state_ = State::Key;
  }
  return Status::More;
}

Status RpcResponseContextReader::on_value(const Event& e, std::string& error) {
  if (field_ == 0) {
    const auto slot = json::as_u64(e);
    if (!slot) return json::invalid_type(e, "u64", error);
    slot_ = *slot;
    return value_done();
  }
  if (!in_string_) {
    if (e.kind == EventKind::Null) {
      api_version_.reset();
      return value_done();
    }
    if (!json::is_string(e)) return json::invalid_type(e, "a semantic version string", error);
    in_string_ = true;
    text_.clear();
  }
  text_.append(e.text);
  if (e.kind == EventKind::StringPart) return Status::More;
  in_string_ = false;
  if (!is_semantic_version(text_)) return json::fail_with(fmt::format("invalid semantic version `{}`", text_), error);
  api_version_ = text_;
  return value_done();
}

Status RpcResponseContextReader::on_event(const Event& e, std::string& error) {
  switch (state_) {
    case State::Start:
      if (e.kind == EventKind::ObjectBegin) {
        state_ = State::Key;
        return Status::More;
      }
      if (e.kind == EventKind::ArrayBegin) {
        array_form_ = true;
        state_ = State::Element;
        return Status::More;
      }
      return json::invalid_type(e, "struct RpcResponseContext", error);
    case State::Key: {
      if (e.kind == EventKind::ObjectEnd) {
        if (!(seen_ & 1)) return json::fail_with("missing field `slot`", error);
        state_ = State::Finished;
        return Status::Done;
      }
      int field = -1;
      if (e.text == "slot") field = 0;
      if (e.text == "apiVersion") field = 1;
      if (field < 0) {
        state_ = State::Skip;
        return Status::More;
      }
      if (!json::mark_seen(seen_, field)) return json::fail_with(fmt::format("duplicate field `{}`", e.text), error);
      field_ = static_cast<std::uint8_t>(field);
      state_ = field == 0 ? State::Slot : State::Version;
      return Status::More;
    }
    case State::Slot:
    case State::Version: return on_value(e, error);
    case State::Skip:
      if (skip_.on_event(e, error) == Status::Done) {
        skip_.reset();
        state_ = State::Key;
      }
      return Status::More;
    case State::Element:
      if (e.kind == EventKind::ArrayEnd) {
        if (element_ != 2) {
          return json::fail_with(
              fmt::format("invalid length {}, expected struct RpcResponseContext with 2 elements", element_), error);
        }
        state_ = State::Finished;
        return Status::Done;
      }
      if (element_ >= 2)
        return json::fail_with("invalid length, expected struct RpcResponseContext with 2 elements", error);
      field_ = static_cast<std::uint8_t>(element_);
      state_ = element_ == 0 ? State::Slot : State::Version;
      return on_value(e, error);
    case State::Finished: break;
  }
  return json::fail_with("unexpected event after the end of a context", error);
}

// ---- KeyedAccountListReader ---------------------------------------------------------------------

void KeyedAccountListReader::reset() {
  state_ = State::Start;
  item_array_form_ = false;
  field_ = 0;
  seen_ = 0;
  item_element_ = 0;
  pubkey_started_ = false;
  pubkey_.clear();
  account_.reset();
  skip_.reset();
  accounts_.clear();
  parse_failure_.reset();
  consumer_ = nullptr;
}

void KeyedAccountListReader::finish_item() {
  if (parse_failure_) return;
  const auto key = chain::Pubkey::from_str(pubkey_);
  if (!key) {
    parse_failure_ = "Pubkey";
    return;
  }
  // A streamed account's data is decoded into the storage the consumer handed back last time: a
  // consumer that copies the bytes (rather than keeping the vector) leaves it behind.
  auto account = consumer_ ? account_.decode_account(std::move(spare_data_)) : account_.decode_account();
  if (!account) {
    parse_failure_ = "Account from rpc";
    return;
  }
  if (!consumer_) {
    accounts_.emplace_back(*key, std::move(*account));
    return;
  }
  KeyedAccount keyed(*key, std::move(*account));
  (*consumer_)(std::move(keyed));
  spare_data_ = std::move(keyed.second.data);
}

void KeyedAccountListReader::stream_to(const KeyedAccountConsumer* consumer) {
  consumer_ = consumer;
  if (!consumer_) return;
  for (auto& account : accounts_) (*consumer_)(std::move(account));
  accounts_.clear();
}

Status KeyedAccountListReader::member_done() {
  if (item_array_form_) {
    ++item_element_;
    state_ = State::ItemElement;
  } else {
    state_ = State::Key;
  }
  return Status::More;
}

Status KeyedAccountListReader::on_member(const Event& e, std::string& error) {
  if (field_ == 0) {
    if (!pubkey_started_) {
      if (!json::is_string(e)) return json::invalid_type(e, "a string", error);
      pubkey_started_ = true;
      pubkey_.clear();
    }
    pubkey_.append(e.text);
    if (e.kind == EventKind::StringPart) return Status::More;
    return member_done();
  }
  switch (account_.on_event(e, error)) {
    case Status::More: return Status::More;
    case Status::Done: return member_done();
    case Status::Fail: return Status::Fail;
  }
  return Status::Fail;
}

Status KeyedAccountListReader::on_event(const Event& e, std::string& error) {
  // Most events of a list belong to an account object: they go to its reader first thing.
  if (state_ == State::Account && field_ == 1) {
    switch (account_.on_event(e, error)) {
      case Status::More: return Status::More;
      case Status::Done: return member_done();
      case Status::Fail: return Status::Fail;
    }
  }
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
      seen_ = 0;
      item_element_ = 0;
      pubkey_started_ = false;
      account_.reset();
      if (e.kind == EventKind::ObjectBegin) {
        item_array_form_ = false;
        state_ = State::Key;
        return Status::More;
      }
      if (e.kind == EventKind::ArrayBegin) {
        item_array_form_ = true;
        state_ = State::ItemElement;
        return Status::More;
      }
      return json::invalid_type(e, "struct RpcKeyedAccount", error);
    case State::Key: {
      if (e.kind == EventKind::ObjectEnd) {
        if (!(seen_ & 1)) return json::fail_with("missing field `pubkey`", error);
        if (!(seen_ & 2)) return json::fail_with("missing field `account`", error);
        finish_item();
        state_ = State::Element;
        return Status::More;
      }
      int field = -1;
      if (e.text == "pubkey") field = 0;
      if (e.text == "account") field = 1;
      if (field < 0) {
        state_ = State::Skip;
        return Status::More;
      }
      if (!json::mark_seen(seen_, field)) return json::fail_with(fmt::format("duplicate field `{}`", e.text), error);
      field_ = static_cast<std::uint8_t>(field);
      state_ = field == 0 ? State::Pubkey : State::Account;
      return Status::More;
    }
    case State::Pubkey:
    case State::Account: return on_member(e, error);
    case State::Skip:
      if (skip_.on_event(e, error) == Status::Done) {
        skip_.reset();
        state_ = State::Key;
      }
      return Status::More;
    case State::ItemElement:
      if (e.kind == EventKind::ArrayEnd) {
        if (item_element_ != 2) {
          return json::fail_with(
              fmt::format("invalid length {}, expected struct RpcKeyedAccount with 2 elements", item_element_), error);
        }
        finish_item();
        state_ = State::Element;
        return Status::More;
      }
      if (item_element_ >= 2)
        return json::fail_with("invalid length, expected struct RpcKeyedAccount with 2 elements", error);
      field_ = static_cast<std::uint8_t>(item_element_);
      state_ = field_ == 0 ? State::Pubkey : State::Account;
      return on_member(e, error);
    case State::Finished: break;
  }
  return json::fail_with("unexpected event after the end of a list", error);
}

// ---- OptionalContextReader ----------------------------------------------------------------------

void OptionalContextReader::reset() {
  state_ = State::Start;
  chosen_ = Chosen::None;
  seen_ = 0;
  context_.reset();
  value_.reset();
  skip_.reset();
  context_alive_ = false;
  bare_alive_ = false;
  context_element_ = 0;
  context_element_open_ = false;
  bare_.reset();
}

Status OptionalContextReader::mismatch(std::string& error) {
  state_ = State::Finished;
  return json::fail_with(kOptionalContextMismatch, error);
}

Status OptionalContextReader::on_event(const Event& e, std::string& error) {
  switch (state_) {
    case State::Start:
      if (e.kind == EventKind::ObjectBegin) {
        state_ = State::ObjectKey;
        return Status::More;
      }
      if (e.kind == EventKind::ArrayBegin) {
        state_ = State::Array;
        context_alive_ = true;
        bare_alive_ = bare_.on_event(e, scratch_) == Status::More;
        return Status::More;
      }
      return mismatch(error);
    case State::ObjectKey: {
      if (e.kind == EventKind::ObjectEnd) {
        if (seen_ != 3) return mismatch(error);
        chosen_ = Chosen::Context;
        state_ = State::Finished;
        return Status::Done;
      }
      int field = -1;
      if (e.text == "context") field = 0;
      if (e.text == "value") field = 1;
      if (field < 0) {
        state_ = State::ObjectSkip;
        return Status::More;
      }
      if (!json::mark_seen(seen_, field)) return mismatch(error);
      state_ = field == 0 ? State::ObjectContext : State::ObjectValue;
      if (field == 1 && consumer_) value_.stream_to(&consumer_);
      return Status::More;
    }
    case State::ObjectContext: return member_answered(context_.on_event(e, error), error);
    case State::ObjectValue: return member_answered(value_.on_event(e, error), error);
    case State::ObjectSkip:
      if (skip_.on_event(e, error) == Status::Done) {
        skip_.reset();
        state_ = State::ObjectKey;
      }
      return Status::More;
    case State::Array: return on_array_event(e, error);
    case State::Finished: break;
  }
  return mismatch(error);
}

// What the object form answers once the reader of "context" or "value" has answered.
Status OptionalContextReader::member_answered(Status member_answer, std::string& error) {
  if (member_answer == Status::Fail) return mismatch(error);
  if (member_answer == Status::Done) state_ = State::ObjectKey;
  return Status::More;
}

Status OptionalContextReader::lane_ended(Status lane_answer, std::string& error) {
  return member_answered(lane_answer, error);
}

Status OptionalContextReader::on_array_event(const Event& e, std::string& error) {
  // A candidate's refusal only drops that candidate; its message is never the reply's.
  std::string& scratch = scratch_;
  Status context_status = Status::Fail;
  if (context_alive_) {
    if (!context_element_open_ && e.kind == EventKind::ArrayEnd) {
      context_status = context_element_ == 2 ? Status::Done : Status::Fail;
    } else {
      if (!context_element_open_) {
        context_element_open_ = true;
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
    if (!survivor.streaming()) survivor.stream_to(&consumer_);
  }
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
  KeyedAccountListReader& list = chosen_ == Chosen::Bare ? bare_ : value_;
  if (consumer_ && !list.streaming() && !list.parse_failure()) list.stream_to(&consumer_);
  if (list.parse_failure()) return fail(*list.parse_failure());
  return std::move(list.accounts());
}

}  // namespace ds::rpc
