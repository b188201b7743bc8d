/*
 * Two state machines that build an account from JSON events without a document tree for the whole
 * of it. UiAccountReader routes each member's events to a field, and those of "data" to
 * UiAccountDataReader, which finds out from the events which form the node sent. The pieces gather
 * in shared buffers whose meaning is settled only when the form is known, so value() and the
 * decode methods are meaningful only after Done. A reader must be reset before it takes another
 * value.
 */
#include "rpc/accounts/ui_account_reader.hpp"

#include <string_view>

namespace ds::rpc {

using json::Event;
using json::EventKind;
using json::Status;

namespace {

// Given for each failure of the data's form; more specific messages from the readers below are
// replaced by it.
constexpr std::string_view kDataMismatch = "data did not match any variant of untagged enum UiAccountData";

// Indices into kParsedAccountShape and kUiAccountShape.
enum ParsedAccountMember : std::size_t { kProgram, kParsed, kParsedSpace };
// The record reader reports members by these indices, so the order must stay that of the shapes.
enum UiAccountMember : std::size_t { kLamports, kData, kOwner, kExecutable, kRentEpoch, kSpace };

}  // namespace

// ---- UiAccountDataReader --------------------------------------------------------------------

void UiAccountDataReader::reset() {
  // Every field goes back to its starting value, since the buffers are appended to and count_ only
  // grows: leftovers would run into the next account's data.
  state_ = State::Start;
  form_ = Form::LegacyBinary;
  encoding_ = UiAccountEncoding::Base64;
  text_.clear();
  second_.clear();
  second_is_string_ = false;
  count_ = 0;
  space_ = 0;
  object_.reset();
  parsed_reader_.reset();
  parsed_ = nullptr;
}

Status UiAccountDataReader::mismatch(std::string& error) {
  // Finished is also the state after success, so any event that follows an answer of Done or Fail
  // is a mismatch.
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
          // A long string comes as StringPart events closed by a String event, so text is appended
          // and never assigned.
          json::append_piece(text_, e.text);
          if (e.kind == EventKind::StringPart) {
            state_ = State::LegacyText;
            return Status::More;
          }
          state_ = State::Finished;
          return Status::Done;
        case EventKind::ArrayBegin: state_ = State::ArrayElement; return Status::More;
        // The opening event is passed on as well, because the record reader has to see the object
        // begin.
        case EventKind::ObjectBegin: state_ = State::Object; return on_object_event(e, error);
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
      // Once a StringPart has come, only further parts or the closing String can follow, so the
      // kind is tested just for the end.
      json::append_piece(text_, e.text);
      if (e.kind == EventKind::StringPart) return Status::More;
      state_ = State::Finished;
      return Status::Done;

    case State::ArrayElement: return on_array_element(e, error);

    case State::ArrayText:
      json::append_piece(text_, e.text);
      if (e.kind == EventKind::String) state_ = State::ArrayElement;
      return Status::More;

    case State::ArraySecondString:
      if (!append_second(e.text)) return mismatch(error);
      if (e.kind == EventKind::String) state_ = State::ArrayElement;
      return Status::More;

    case State::ArraySecondValue:
      switch (read_parsed(e, error)) {
        case Status::More: return Status::More;
        // Done ends the inner value only. The array around it is still open, so the answer becomes
        // More.
        case Status::Done: state_ = State::ArrayElement; return Status::More;
        case Status::Fail: break;
      }
      return mismatch(error);

    case State::Object: return on_object_event(e, error);

    case State::Finished: break;
  }
  return mismatch(error);
}

// The second element is an encoding name or, as a string, a parsed account's data: as much as a
// parsed value kept whole may hold.
bool UiAccountDataReader::append_second(std::string_view piece) {
  // The bound is on the sum of the pieces, so a string split into many parts cannot get past it.
  if (second_.size() + piece.size() > json::kMaxKeptValueBytes) return false;
  second_.append(piece);
  return true;
}

Status UiAccountDataReader::read_parsed(const Event& e, std::string& error) {
  const Status answer = parsed_reader_.on_event(e, error);
  // Taken over only once complete; until then parsed_ stays null.
  if (answer == Status::Done) parsed_ = parsed_reader_.take();
  return answer;
}

Status UiAccountDataReader::on_array_element(const Event& e, std::string& error) {
  if (e.kind == EventKind::ArrayEnd) {
    // The element count tells the two array forms apart. ["AQID", "base64"] closes at 2 with a
    // string second and becomes Binary; an array of two whose second is not a string fails.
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
      // A string second stays in second_ until the array closes, as it may be either an encoding
      // name or parsed data. With ["x", "base64", 5] it is parsed data, and the space is 5.
      if (second_is_string_) parsed_ = boost::json::string(second_);
      state_ = State::Finished;
      return Status::Done;
    }
    return mismatch(error);
  }
  // Counts elements, not events: later pieces of a string or nested value are caught by their own
  // states and do not come through here.
  const std::size_t index = count_++;
  switch (index) {
    case 0:
      // The encoded text, or the program of a parsed account given as an array.
      if (!json::is_string(e)) return mismatch(error);
      json::append_piece(text_, e.text);
      if (e.kind == EventKind::StringPart) state_ = State::ArrayText;
      return Status::More;
    case 1:
      // The encoding name, or the "parsed" value of a parsed account (any JSON).
      if (json::is_string(e)) {
        second_is_string_ = true;
        if (!append_second(e.text)) return mismatch(error);
        if (e.kind == EventKind::StringPart) state_ = State::ArraySecondString;
        return Status::More;
      }
      // The state is set before the event is sent round again, so that on_event gives this first
      // event to the parsed-value reader. A value that ends with it returns to ArrayElement at
      // once.
      state_ = State::ArraySecondValue;
      return on_event(e, error);
    case 2: {
      const auto space = json::as_u64(e);
      if (!space) return mismatch(error);
      space_ = *space;
      return Status::More;
    }
    // A fourth element fails at its first event, without waiting for the array to close.
    default: return mismatch(error);
  }
}

Status UiAccountDataReader::on_object_event(const Event& e, std::string& error) {
  const Status answer = object_.on_event(e, error, [this](std::size_t member, const Event& ev, std::string& err) {
    switch (member) {
      // The program name shares text_ with the encoded text of the other forms; form_ tells later
      // which one it holds.
      case kProgram: return json::append_string(ev, text_, err);
      case kParsed: return read_parsed(ev, err);
      default: return json::read_u64(ev, space_, err);
    }
  });
  // The record's own message names a member; the data's form as a whole is what failed.
  if (answer == Status::Fail) return mismatch(error);
  if (answer == Status::Done) {
    // Form and state change only when the whole object is accepted.
    form_ = Form::Json;
    state_ = State::Finished;
  }
  return answer;
}

UiAccountData UiAccountDataReader::value() const {
  // Copies the buffers, so the reader keeps its contents and can still decode afterwards.
  switch (form_) {
    case Form::LegacyBinary: return UiAccountData{UiAccountData::LegacyBinary{text_}};
    case Form::Json: return UiAccountData{UiAccountData::Json{ParsedAccount{text_, parsed_, space_}}};
    case Form::Binary: return UiAccountData{UiAccountData::Binary{text_, encoding_}};
  }
  return {};
}

std::optional<std::vector<std::uint8_t>> UiAccountDataReader::decode(const AccountLimits& limits) const {
  std::vector<std::uint8_t> out;
  if (!decode_into(out, limits)) return std::nullopt;
  return out;
}

Expected<void, DataFailure> UiAccountDataReader::decode_into(std::vector<std::uint8_t>& out,
                                                             const AccountLimits& limits) const {
  switch (form_) {
    case Form::LegacyBinary: return decode_binary_into(text_, UiAccountEncoding::Base58, out, limits);
    // A parsed view has no raw bytes, so it is reported as Undecodable, like text that fails to
    // decode.
    case Form::Json: break;
    case Form::Binary: return decode_binary_into(text_, encoding_, out, limits);
  }
  return tl::unexpected(DataFailure::Undecodable);
}

// ---- UiAccountReader ------------------------------------------------------------------------

void UiAccountReader::reset() {
  // The cached owner is not cleared: it depends on its own text alone and stays valid for the next
  // account.
  record_.reset();
  lamports_ = 0;
  data_.reset();
  owner_.clear();
  executable_ = false;
  rent_epoch_ = 0;
  space_.reset();
}

Status UiAccountReader::on_event(const Event& e, std::string& error) {
  return record_.on_event(e, error, [this](std::size_t member, const Event& ev, std::string& err) {
    switch (member) {
      case kLamports: return json::read_u64(ev, lamports_, err);
      case kData: return data_.on_event(ev, err);
      // Passes the key length bound, which the program name of parsed data is read without.
      case kOwner: return json::append_string(ev, owner_, err, kMaxKeyText);
      case kExecutable: return json::read_bool(ev, executable_, err);
      case kRentEpoch: return json::read_u64(ev, rent_epoch_, err);
      default: return json::read_optional_u64(ev, space_, err);
    }
  });
}

UiAccount UiAccountReader::ui_account() const {
  return UiAccount{lamports_, data_.value(), owner_, executable_, rent_epoch_, space_};
}

// Takes the buffer by value so that a caller can move in used storage, which then leaves inside
// the Account. On failure that storage is released with the parameter. A data failure is reported
// ahead of a bad owner.
Expected<Account, DataFailure> UiAccountReader::decode_account(std::vector<std::uint8_t> buffer) const {
  if (auto decoded = data_.decode_into(buffer, limits_); !decoded) return tl::unexpected(decoded.error());
  // Accounts read in a row often share an owner: for 1000 with the same text the key is parsed
  // once. This const method writes the cache, so calls on one reader must not overlap between
  // threads.
  if (!cached_owner_ || owner_ != cached_owner_text_) {
    const auto owner = chain::Pubkey::from_str(owner_);
    if (!owner) return tl::unexpected(DataFailure::Undecodable);
    // Key and text are replaced together, after the parse succeeded; a bad owner leaves the
    // previous pair matching.
    cached_owner_ = *owner;
    cached_owner_text_ = owner_;
  }
  return Account{lamports_, std::move(buffer), *cached_owner_, executable_, rent_epoch_};
}

Expected<Account, DataFailure> UiAccountReader::decode_account() const {
  return decode_account(std::vector<std::uint8_t>{});
}

}  // namespace ds::rpc
