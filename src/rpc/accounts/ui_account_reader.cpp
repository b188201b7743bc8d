#include "rpc/accounts/ui_account_reader.hpp"

#include <array>
#include <string_view>

#include <fmt/format.h>

namespace ds::rpc {

using json::Event;
using json::EventKind;
using json::Status;

namespace {

constexpr std::string_view kDataMismatch = "data did not match any variant of untagged enum UiAccountData";

constexpr std::uint8_t kProgram = 1;
constexpr std::uint8_t kParsed = 2;
constexpr std::uint8_t kSpace = 4;

// The account's members in their order, which is also the order of the array form.
enum Field : std::uint8_t { kLamports, kData, kOwner, kExecutable, kRentEpoch, kSpaceField, kFieldCount };
constexpr std::array<std::string_view, kFieldCount> kFieldNames = {"lamports",   "data",      "owner",
                                                                   "executable", "rentEpoch", "space"};
constexpr std::uint8_t kRequiredFields = 0x1f;  // every member but "space"

int field_of(std::string_view key) noexcept {
  for (std::size_t i = 0; i < kFieldNames.size(); ++i) {
    if (kFieldNames[i] == key) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace

// ---- UiAccountDataReader --------------------------------------------------------------------

void UiAccountDataReader::reset() {
  state_ = State::Start;
  form_ = Form::LegacyBinary;
  encoding_ = UiAccountEncoding::Base64;
  text_.clear();
  second_.clear();
  second_is_string_ = false;
  count_ = 0;
  seen_ = 0;
  space_ = 0;
  parsed_ = nullptr;
  skip_.reset();
}

Status UiAccountDataReader::mismatch(std::string& error) {
  state_ = State::Finished;
  return json::fail_with(kDataMismatch, error);
}

Status UiAccountDataReader::on_event(const Event& e, std::string& error) {
  switch (state_) {
    case State::Start:
      switch (e.kind) {
        case EventKind::StringPart:
        case EventKind::String:
          form_ = Form::LegacyBinary;
          text_.append(e.text);
          if (e.kind == EventKind::StringPart) {
            state_ = State::LegacyText;
            return Status::More;
          }
          state_ = State::Finished;
          return Status::Done;
        case EventKind::ArrayBegin: state_ = State::ArrayElement; return Status::More;
        case EventKind::ObjectBegin: state_ = State::ObjectKey; return Status::More;
        case EventKind::ObjectEnd:
        case EventKind::ArrayEnd:
        case EventKind::Key:
        case EventKind::Int64:
        case EventKind::Uint64:
        case EventKind::Double:
        case EventKind::Bool:
        case EventKind::Null: return mismatch(error);
      }
      return mismatch(error);

    case State::LegacyText:
      text_.append(e.text);
      if (e.kind == EventKind::StringPart) return Status::More;
      state_ = State::Finished;
      return Status::Done;

    case State::ArrayElement: return on_array_element(e, error);

    case State::ArrayText:
      text_.append(e.text);
      if (e.kind == EventKind::String) state_ = State::ArrayElement;
      return Status::More;

    case State::ArraySecondString:
      second_.append(e.text);
      if (e.kind == EventKind::String) state_ = State::ArrayElement;
      return Status::More;

    case State::ArraySecondValue:
      switch (parsed_builder_.on_event(e, error)) {
        case Status::More: return Status::More;
        case Status::Fail: return mismatch(error);
        case Status::Done:
          parsed_ = parsed_builder_.take();
          state_ = State::ArrayElement;
          return Status::More;
      }
      return Status::More;

    case State::ObjectKey: return on_object_key(e, error);

    case State::ObjectProgram:
      if (!json::is_string(e)) return mismatch(error);
      text_.append(e.text);
      if (e.kind == EventKind::String) state_ = State::ObjectKey;
      return Status::More;

    case State::ObjectParsed:
      switch (parsed_builder_.on_event(e, error)) {
        case Status::More: return Status::More;
        case Status::Fail: return mismatch(error);
        case Status::Done:
          parsed_ = parsed_builder_.take();
          state_ = State::ObjectKey;
          return Status::More;
      }
      return Status::More;

    case State::ObjectSpace: {
      const auto space = json::as_u64(e);
      if (!space) return mismatch(error);
      space_ = *space;
      state_ = State::ObjectKey;
      return Status::More;
    }

    case State::ObjectSkip:
      if (skip_.on_event(e, error) == Status::Done) {
        skip_.reset();
        state_ = State::ObjectKey;
      }
      return Status::More;

    case State::Finished: break;
  }
  return mismatch(error);
}

Status UiAccountDataReader::on_array_element(const Event& e, std::string& error) {
  if (e.kind == EventKind::ArrayEnd) {
    if (count_ == 2 && second_is_string_) {
      const auto encoding = encoding_from_name(second_);
      if (!encoding) return mismatch(error);
      form_ = Form::Binary;
      encoding_ = *encoding;
      state_ = State::Finished;
      return Status::Done;
    }
    if (count_ == 3) {
      form_ = Form::Json;
      if (second_is_string_) parsed_ = boost::json::string(second_);
      state_ = State::Finished;
      return Status::Done;
    }
    return mismatch(error);
  }
  const std::size_t index = count_++;
  switch (index) {
    case 0:
      // The encoded text, or the program of a parsed account given as an array.
      if (!json::is_string(e)) return mismatch(error);
      text_.append(e.text);
      if (e.kind == EventKind::StringPart) state_ = State::ArrayText;
      return Status::More;
    case 1:
      // The encoding name, or the "parsed" value of a parsed account (any JSON).
      if (json::is_string(e)) {
        second_is_string_ = true;
        second_.append(e.text);
        if (e.kind == EventKind::StringPart) state_ = State::ArraySecondString;
        return Status::More;
      }
      parsed_builder_.reset();
      state_ = State::ArraySecondValue;
      return on_event(e, error);
    case 2: {
      const auto space = json::as_u64(e);
      if (!space) return mismatch(error);
      space_ = *space;
      return Status::More;
    }
    default: return mismatch(error);
  }
}

Status UiAccountDataReader::on_object_key(const Event& e, std::string& error) {
  if (e.kind == EventKind::ObjectEnd) {
    if (seen_ != (kProgram | kParsed | kSpace)) return mismatch(error);
    form_ = Form::Json;
    state_ = State::Finished;
    return Status::Done;
  }
  if (e.kind != EventKind::Key) return mismatch(error);
  std::uint8_t bit = 0;
  State next = State::ObjectSkip;
  if (e.text == "program") {
    bit = kProgram;
    next = State::ObjectProgram;
  } else if (e.text == "parsed") {
    bit = kParsed;
    next = State::ObjectParsed;
    parsed_builder_.reset();
  } else if (e.text == "space") {
    bit = kSpace;
    next = State::ObjectSpace;
  }
  if (bit != 0) {
    if (seen_ & bit) return mismatch(error);
    seen_ = static_cast<std::uint8_t>(seen_ | bit);
  }
  state_ = next;
  return Status::More;
}

UiAccountData UiAccountDataReader::value() const {
  switch (form_) {
    case Form::LegacyBinary: return UiAccountData{UiAccountData::LegacyBinary{text_}};
    case Form::Json: return UiAccountData{UiAccountData::Json{ParsedAccount{text_, parsed_, space_}}};
    case Form::Binary: return UiAccountData{UiAccountData::Binary{text_, encoding_}};
  }
  return {};
}

std::optional<std::vector<std::uint8_t>> UiAccountDataReader::decode() const {
  std::vector<std::uint8_t> out;
  if (!decode_into(out)) return std::nullopt;
  return out;
}

bool UiAccountDataReader::decode_into(std::vector<std::uint8_t>& out) const {
  switch (form_) {
    case Form::LegacyBinary: return decode_binary_into(text_, UiAccountEncoding::Base58, out);
    case Form::Json: return false;
    case Form::Binary: return decode_binary_into(text_, encoding_, out);
  }
  return false;
}

// ---- UiAccountReader ------------------------------------------------------------------------

void UiAccountReader::reset() {
  state_ = State::Start;
  field_ = 0;
  seen_ = 0;
  field_started_ = false;
  element_ = 0;
  lamports_ = 0;
  data_.reset();
  owner_.clear();
  executable_ = false;
  rent_epoch_ = 0;
  space_.reset();
  skip_.reset();
}

Status UiAccountReader::on_event(const Event& e, std::string& error) {
  switch (state_) {
    case State::Start:
      if (e.kind == EventKind::ObjectBegin) {
        state_ = State::ObjectKey;
        return Status::More;
      }
      if (e.kind == EventKind::ArrayBegin) {
        state_ = State::ArrayElement;
        return Status::More;
      }
      state_ = State::Finished;
      return json::invalid_type(e, "struct UiAccount", error);

    case State::ObjectKey: {
      if (e.kind == EventKind::ObjectEnd) {
        if ((seen_ & kRequiredFields) != kRequiredFields) {
          for (std::uint8_t f = 0; f < kFieldCount; ++f) {
            if (!(seen_ & (1u << f))) {
              state_ = State::Finished;
              error = fmt::format("missing field `{}`", kFieldNames[f]);
              return Status::Fail;
            }
          }
        }
        state_ = State::Finished;
        return Status::Done;
      }
      const int field = field_of(e.text);
      if (field < 0) {
        state_ = State::ObjectSkip;
        return Status::More;
      }
      if (!json::mark_seen(seen_, field)) {
        state_ = State::Finished;
        error = fmt::format("duplicate field `{}`", kFieldNames[static_cast<std::size_t>(field)]);
        return Status::Fail;
      }
      field_ = static_cast<std::uint8_t>(field);
      field_started_ = false;
      state_ = State::ObjectValue;
      return Status::More;
    }

    case State::ObjectValue:
    case State::ArrayValue: return on_field_event(e, error);

    case State::ObjectSkip:
      if (skip_.on_event(e, error) == Status::Done) {
        skip_.reset();
        state_ = State::ObjectKey;
      }
      return Status::More;

    case State::ArrayElement:
      if (e.kind == EventKind::ArrayEnd) {
        state_ = State::Finished;
        if (element_ != kFieldCount) {
          error = fmt::format("invalid length {}, expected struct UiAccount with 6 elements", element_);
          return Status::Fail;
        }
        return Status::Done;
      }
      if (element_ >= kFieldCount) {
        // Count the surplus so that the message tells the real length.
        ++element_;
        state_ = State::ArrayTooMany;
        if (skip_.on_event(e, error) == Status::Done) {
          skip_.reset();
          state_ = State::ArrayElement;
        }
        return Status::More;
      }
      field_ = static_cast<std::uint8_t>(element_);
      field_started_ = false;
      state_ = State::ArrayValue;
      return on_field_event(e, error);

    case State::ArrayTooMany:
      if (skip_.on_event(e, error) == Status::Done) {
        skip_.reset();
        state_ = State::ArrayElement;
      }
      return Status::More;

    case State::Finished: break;
  }
  return json::fail_with("unexpected event after the end of an account", error);
}

Status UiAccountReader::field_done(std::string& /*error*/) {
  if (state_ == State::ArrayValue) {
    ++element_;
    state_ = State::ArrayElement;
  } else {
    state_ = State::ObjectKey;
  }
  return Status::More;
}

Status UiAccountReader::on_field_event(const Event& e, std::string& error) {
  const bool first = !field_started_;
  field_started_ = true;
  switch (static_cast<Field>(field_)) {
    case kLamports:
    case kRentEpoch: {
      const auto value = json::as_u64(e);
      if (!value) {
        state_ = State::Finished;
        return json::invalid_type(e, "u64", error);
      }
      (field_ == kLamports ? lamports_ : rent_epoch_) = *value;
      return field_done(error);
    }
    case kData:
      switch (data_.on_event(e, error)) {
        case Status::More: return Status::More;
        case Status::Done: return field_done(error);
        case Status::Fail: state_ = State::Finished; return Status::Fail;
      }
      return Status::More;
    case kOwner:
      if (first && !json::is_string(e)) {
        state_ = State::Finished;
        return json::invalid_type(e, "a string", error);
      }
      owner_.append(e.text);
      return e.kind == EventKind::String ? field_done(error) : Status::More;
    case kExecutable:
      if (e.kind != EventKind::Bool) {
        state_ = State::Finished;
        return json::invalid_type(e, "a boolean", error);
      }
      executable_ = e.b;
      return field_done(error);
    case kSpaceField: {
      if (e.kind == EventKind::Null) {
        space_.reset();
        return field_done(error);
      }
      const auto value = json::as_u64(e);
      if (!value) {
        state_ = State::Finished;
        return json::invalid_type(e, "u64", error);
      }
      space_ = *value;
      return field_done(error);
    }
    case kFieldCount: break;
  }
  return json::fail_with("unexpected account member", error);
}

UiAccount UiAccountReader::ui_account() const {
  return UiAccount{lamports_, data_.value(), owner_, executable_, rent_epoch_, space_};
}

std::optional<Account> UiAccountReader::decode_account(std::vector<std::uint8_t> buffer) const {
  if (!data_.decode_into(buffer)) return std::nullopt;
  if (!cached_owner_ || owner_ != cached_owner_text_) {
    const auto owner = chain::Pubkey::from_str(owner_);
    if (!owner) return std::nullopt;
    cached_owner_ = *owner;
    cached_owner_text_ = owner_;
  }
  return Account{lamports_, std::move(buffer), *cached_owner_, executable_, rent_epoch_};
}

std::optional<Account> UiAccountReader::decode_account() const { return decode_account(std::vector<std::uint8_t>{}); }

}  // namespace ds::rpc
