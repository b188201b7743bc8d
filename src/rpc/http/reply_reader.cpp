/*
 * Reads a JSON-RPC reply while it arrives and splits it into the result, passed on event by event,
 * and the error member, kept whole. ReplyParser pushes chunks through the JSON parser, whose
 * events drive the state machine in ReplyReader::dispatch. Events inside a lent-out list bypass
 * dispatch until that list's reader answers Done or Fail. A result that its reader refuses does
 * not fail the reply, while malformed JSON, a broken envelope or a stop by the taker does. After
 * the last write, finish() must be called: it settles values that only the end of input completes
 * and checks that the envelope had content.
 */
#include "rpc/http/reply_reader.hpp"

#include <fmt/format.h>
#include <boost/json/basic_parser_impl.hpp>

namespace ds::rpc {
namespace {

bool opens(const json::Event& e) {
  return e.kind == json::EventKind::ObjectBegin || e.kind == json::EventKind::ArrayBegin;
}
bool closes(const json::Event& e) {
  return e.kind == json::EventKind::ObjectEnd || e.kind == json::EventKind::ArrayEnd;
}
// A string comes in pieces; only its final piece ends the value.
bool ends_scalar(const json::Event& e) { return !opens(e) && !closes(e) && e.kind != json::EventKind::StringPart; }

// Exactly the four characters JSON allows between tokens; std::isspace would accept more, such as
// a form feed.
bool is_json_whitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// How a value is named in a message about the envelope, from its first event.
std::string_view kind_of(const json::Event& e) {
  switch (e.kind) {
    case json::EventKind::ObjectBegin:
    case json::EventKind::ObjectEnd: return "an object";
    case json::EventKind::ArrayBegin:
    case json::EventKind::ArrayEnd: return "an array";
    case json::EventKind::Key:
    case json::EventKind::StringPart:
    case json::EventKind::String: return "a string";
    case json::EventKind::Int64:
    case json::EventKind::Uint64:
    case json::EventKind::Double: return "a number";
    case json::EventKind::Bool: return "a boolean";
    case json::EventKind::Null: return "null";
  }
  return "a value";
}

}  // namespace

// Forwards one event of the "result" value; after a refusal the rest of the value is skipped.
json::Status ReplyReader::feed_result(const json::Event& e, std::string& error) {
  // Depth is counted while skipping too, since it is the only way to tell where a refused value
  // ends.
  track_depth(e);
  if (state_ == State::InResult) {
    const json::Status answer = result_->on_event(e, result_message_);
    if (answer == json::Status::More) lane_ = result_->lane();
    if (result_answered(answer, error) == json::Status::Fail) return json::Status::Fail;
    // The reader is done with the result, but the reply's object is still open, so the parser is
    // told More.
    if (answer == json::Status::Done) return json::Status::More;
  }
  // A refused 5 ends with this very event, so the state goes straight back to Member. An object
  // refused at its opening brace has depth 1 and is skipped until the matching brace brings it to
  // 0.
  if (depth_ == 0 && (closes(e) || ends_scalar(e))) state_ = State::Member;
  return json::Status::More;
}

// The lent-out list answered Done (its end) or Fail: the result reader answers for that event.
// A list is never the whole result, so its end is never the result's end.
json::Status ReplyReader::lane_ended(json::Status lane_answer, std::string& error) {
  // Cleared first, so that the following events go through dispatch again. on_event has already
  // counted this event's depth, so it must not be counted here.
  lane_ = nullptr;
  return result_answered(result_->lane_ended(lane_answer, result_message_), error);
}

// Fail only when the result reader's taker stopped the read: any other refusal of the result is
// kept for the caller, and the rest of the reply is still read.
json::Status ReplyReader::result_answered(json::Status answer, std::string& error) {
  switch (answer) {
    case json::Status::More: break;
    case json::Status::Done: state_ = State::Member; break;
    case json::Status::Fail:
      if (result_->stopped()) {
        stopped_ = true;
        state_ = State::Finished;
        return json::fail_with(json::kStoppedByTaker, error);
      }
      result_error_ = std::move(result_message_);
      // A moved-from string has unspecified content, so it is emptied before it is used again.
      result_message_.clear();
      state_ = State::SkippingResult;
      break;
  }
  return json::Status::More;
}

// Returns Done only at the end of the top-level value. For {"id":1,"result":[2]} the states run
// Start, Member at the brace, Skipping at "id", Member after 1, InResult at "result", Member once
// the list has ended, and Finished at the closing brace.
json::Status ReplyReader::dispatch(const json::Event& e, std::string& error) {
  switch (state_) {
    case State::Start:
      if (e.kind == json::EventKind::ObjectBegin) {
        in_object_ = true;
        state_ = State::Member;
        return json::Status::More;
      }
      if (envelope_ == Envelope::Strict) {
        return json::fail_with(fmt::format("the reply is {}, not a JSON-RPC response object", kind_of(e)), error);
      }
      if (e.kind == json::EventKind::Null) {
        // Marks the result as seen, so that finish() does not send a second Null.
        saw_result_ = true;
        state_ = State::InResult;
        if (feed_result(e, error) == json::Status::Fail) return json::Status::Fail;
        state_ = State::Finished;
        return json::Status::Done;
      }
      // Any other top-level value carries no result: skip it whole.
      depth_ = 0;
      state_ = State::Skipping;
      [[fallthrough]];
    case State::Skipping:
      track_depth(e);
      // A piece of a string at depth 0 is not yet the end of the value; its final piece is.
      if (depth_ > 0 || e.kind == json::EventKind::StringPart) return json::Status::More;
      // Tells a skipped member, after which more members may come, from a skipped top-level value,
      // which ends the reply.
      if (in_object_) {
        state_ = State::Member;
        return json::Status::More;
      }
      state_ = State::Finished;
      return json::Status::Done;
    case State::Member:
      if (e.kind == json::EventKind::ObjectEnd) {
        state_ = State::Finished;
        return json::Status::Done;
      }
      depth_ = 0;
      // Strict reading refuses a repeated member. Leniently the first one counts, and a later one
      // falls through to Skipping.
      if (envelope_ == Envelope::Strict && ((e.text == "result" && saw_result_) || (e.text == "error" && saw_error_))) {
        return json::fail_with(fmt::format("the reply has two \"{}\" members", e.text), error);
      }
      if (e.text == "result" && !saw_result_) {
        saw_result_ = true;
        state_ = State::InResult;
      } else if (e.text == "error" && !saw_error_) {
        saw_error_ = true;
        error_reader_.reset();
        state_ = State::InError;
      } else {
        state_ = State::Skipping;
      }
      return json::Status::More;
    case State::InResult:
    case State::SkippingResult: return feed_result(e, error);
    case State::InError:
      // Only the first event of the value is checked; the events inside the error object would not
      // pass this test.
      if (envelope_ == Envelope::Strict && !error_started_) {
        error_started_ = true;
        if (e.kind != json::EventKind::ObjectBegin) {
          return json::fail_with(fmt::format("the reply's \"error\" member is {}, not an error object", kind_of(e)),
                                 error);
        }
      }
      switch (error_reader_.on_event(e, error)) {
        case json::Status::More: return json::Status::More;
        case json::Status::Done:
          error_member_ = error_reader_.take();
          state_ = State::Member;
          return json::Status::More;
        case json::Status::Fail: return json::Status::Fail;
      }
      return json::Status::Fail;
    case State::Finished: break;
  }
  error = "unexpected JSON after the reply";
  return json::Status::Fail;
}

Result<void> ReplyReader::finish() {
  // A result of null has already reached the reader as an event, and a reply with only an error
  // gives it no Null.
  if (saw_result_ || saw_error_) return {};
  if (envelope_ == Envelope::Strict) return fail("the reply has neither a \"result\" nor an \"error\" member");
  std::string message;
  // A refusal of this Null is kept as result_error_, like any other refused result, and finish()
  // still succeeds.
  if (result_->on_event(json::Event{json::EventKind::Null}, message) == json::Status::Fail) {
    result_error_ = std::move(message);
  }
  return {};
}

ReplyParser::ReplyParser(ResultReader& result, Envelope envelope)
    : reader_(result, envelope), parser_(json::reader_parse_options(), reader_) {}

Result<void> ReplyParser::stop(Error failure) {
  // One copy is kept to answer later calls to write() and finish() with the same failure.
  failure_ = failure;
  return tl::unexpected(std::move(failure));
}

Result<void> ReplyParser::write(std::string_view chunk) {
  if (failure_) return tl::unexpected(*failure_);
  received_ = received_ || !chunk.empty();
  if (!value_complete_) {
    boost::json::error_code ec;
    // true says that more input may follow, so a top-level number stays open: chunks "4" and "2"
    // make 42. The parser may stop inside the chunk where the value ends, and the unused rest goes
    // to the whitespace check below.
    const std::size_t used = parser_.write_some(true, chunk.data(), chunk.size(), ec);
    if (ec) return stop(parser_.handler().failure(ec));
    value_complete_ = parser_.done();
    chunk.remove_prefix(used);
  }
  for (char c : chunk) {
    if (!is_json_whitespace(c)) return stop(Error("trailing characters"));
  }
  return {};
}

Result<void> ReplyParser::finish() {
  if (failure_) return tl::unexpected(*failure_);
  if (!value_complete_) {
    boost::json::error_code ec;
    // Announces the end of input, which completes a number such as 42 that could still have grown.
    parser_.write_some(false, nullptr, 0, ec);
    // Set for a body like {"result":[1 that simply stops, but not for one with a syntax error or
    // for one that brought no bytes.
    ended_early_ = received_ && (ec == boost::json::error::incomplete || (!ec && !parser_.done()));
    if (ec) return stop(parser_.handler().failure(ec));
    if (!parser_.done()) return stop(Error("incomplete JSON"));
  }
  // The JSON is complete by now; what can still fail is the envelope, when strict reading found
  // neither member.
  if (auto read = reader_.finish(); !read) return stop(std::move(read.error()));
  return {};
}

}  // namespace ds::rpc
