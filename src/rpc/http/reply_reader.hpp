#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/basic_parser.hpp>
#include <boost/json/value.hpp>

#include "common/error.hpp"
#include "rpc/http/rpc_sender.hpp"
#include "rpc/json/events.hpp"
#include "rpc/json/sax_handler.hpp"
#include "rpc/json/value_reader.hpp"

namespace ds::rpc {

/// Reads a reply envelope {"jsonrpc":..,"result":..,"error":..,"id":..} event by event: the
/// "result" value goes to the ResultReader, an "error" value is kept whole (it is small: one
/// beyond json::kMaxKeptValueBytes fails the reply), every other member is skipped. Read
/// leniently, a reply that is null, or an object without "result", gives the ResultReader one Null
/// event when the reply ends.
class ReplyReader {
 public:
  explicit ReplyReader(ResultReader& result, Envelope envelope = Envelope::Lenient)
      : result_(&result), envelope_(envelope) {}

  json::Status on_event(const json::Event& e, std::string& error) {
    // Inside a list that the result reader lent out (see ResultReader::lane), every event but the
    // list's last goes straight to the list's reader: this is the path of nearly every event of a
    // large reply, so it stays inline.
    if (lane_ != nullptr) {
      track_depth(e);
      const json::Status answer = lane_->on_event(e, result_message_);
      if (answer == json::Status::More) return json::Status::More;
      return lane_ended(answer, error);
    }
    return dispatch(e, error);
  }
  /// Call once the reply has been read whole: gives the ResultReader its Null when it saw nothing,
  /// or, read strictly, fails when the reply had neither a "result" nor an "error" member.
  [[nodiscard]] Result<void> finish();

  /// The "error" member, when the reply had one.
  [[nodiscard]] const std::optional<boost::json::value>& error_member() const noexcept { return error_member_; }
  /// The ResultReader's message when it refused the result.
  [[nodiscard]] const std::optional<std::string>& result_error() const noexcept { return result_error_; }
  /// The ResultReader failed because its taker stopped the read (ResultReader::stopped): the
  /// reply's reading then ends there, as a failure with json::kStoppedByTaker.
  [[nodiscard]] bool stopped() const noexcept { return stopped_; }

 private:
  enum class State : std::uint8_t { Start, Member, InResult, SkippingResult, InError, Skipping, Finished };

  json::Status dispatch(const json::Event& e, std::string& error);
  void track_depth(const json::Event& e) {
    if (e.kind == json::EventKind::ObjectBegin || e.kind == json::EventKind::ArrayBegin) ++depth_;
    if (e.kind == json::EventKind::ObjectEnd || e.kind == json::EventKind::ArrayEnd) --depth_;
  }
  json::Status feed_result(const json::Event& e, std::string& error);
  json::Status lane_ended(json::Status lane_answer, std::string& error);
  json::Status result_answered(json::Status answer, std::string& error);

  ResultReader* result_;
  Envelope envelope_;
  State state_ = State::Start;
  std::size_t depth_ = 0;  // nesting inside the member being forwarded or skipped
  bool in_object_ = false;
  bool saw_result_ = false;
  bool saw_error_ = false;
  bool error_started_ = false;  // the "error" value's first event has come
  bool stopped_ = false;
  json::ValueReader error_reader_{json::kMaxKeptValueBytes};
  std::optional<boost::json::value> error_member_;
  std::optional<std::string> result_error_;
  std::string result_message_;         // where the ResultReader writes why it refused
  json::EventReader* lane_ = nullptr;  // see ResultReader::lane
};

/// Parses a reply body chunk by chunk into a ReplyReader; only whitespace may follow the value.
/// A string or key beyond json::kMaxStringBytes fails the body as it arrives.
class ReplyParser {
 public:
  explicit ReplyParser(ResultReader& result, Envelope envelope = Envelope::Lenient);

  /// Feeds the next chunk. Fails once the body is not valid JSON, with the parser's message (or
  /// the envelope reader's, see SaxHandler::failure), and with the same failure from then on.
  [[nodiscard]] Result<void> write(std::string_view chunk);
  /// Ends the body; fails when it is incomplete or was found invalid.
  [[nodiscard]] Result<void> finish();

  [[nodiscard]] const ReplyReader& reply() const noexcept { return reader_; }
  /// After finish() failed: whether the body was valid JSON as far as it went and only ended too
  /// soon (a reply cut short, when it came without a declared length). An empty body is not.
  [[nodiscard]] bool ended_early() const noexcept { return ended_early_; }

 private:
  Result<void> stop(Error failure);

  ReplyReader reader_;
  boost::json::basic_parser<json::SaxHandler<ReplyReader>> parser_;
  bool value_complete_ = false;
  bool received_ = false;
  bool ended_early_ = false;
  std::optional<Error> failure_;
};

}  // namespace ds::rpc
