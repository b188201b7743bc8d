#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "common/error.hpp"
#include "rpc/errors/client_error.hpp"
#include "rpc/json/events.hpp"
#include "rpc/request/rpc_request.hpp"

namespace ds::rpc {

/// Traffic counters of a transport; they only grow.
struct RpcTransportStats {
  /// `send` calls that have ended: successful, failed or abandoned.
  std::size_t send_count = 0;
  /// Time from the start to the end of each ended call, pauses and retries included.
  std::chrono::nanoseconds send_time{0};
  /// Pauses taken because the node answered 429 Too Many Requests (part of send_time).
  std::chrono::nanoseconds pause_time{0};
  /// Further attempts made after those pauses, one each.
  std::size_t retries = 0;
};

/// How a reply envelope is read.
enum class Envelope : std::uint8_t {
  /// A reply that is null, or an object without "result", reads as a null result; an "error"
  /// member that is not an object is skipped.
  Lenient,
  /// The reply is an object with a "result" member or an "error" object, each at most once: a
  /// reply that is not an object, has neither member, or whose "error" is not an object fails.
  Strict,
};

/// Reads the "result" member of a reply as its events arrive (see json/events.hpp). The transport
/// gives it exactly one value: the member's value, or a single Null event when the reply has no
/// "result" or is null itself. After Fail the transport sends it nothing more.
class ResultReader {
 public:
  virtual ~ResultReader() = default;
  virtual json::Status on_event(const json::Event& event, std::string& error) = 0;

  /// A reader nested in this one that is reading a long value (a list of accounts) and may be
  /// given that value's next events directly, skipping the levels in between; nullptr when there
  /// is none. The transport asks after each event it sends through on_event, and sends every
  /// event to the lane until the lane answers Done or Fail; it then calls lane_ended, whose
  /// answer stands for this reader's answer to that last event.
  virtual json::EventReader* lane() { return nullptr; }
  virtual json::Status lane_ended(json::Status /*lane_answer*/, std::string& /*error*/) { return json::Status::Fail; }

  /// After a Fail: whether it came from whoever takes what the reader reads, who stopped the read
  /// (json::kStoppedByTaker), rather than from the reply. The transport then ends the transfer at
  /// once and fails with HttpFailure::Stopped.
  [[nodiscard]] virtual bool stopped() const { return false; }
};

/// The transport of the node client: one JSON-RPC call per `send`.
class RpcSender {
 public:
  virtual ~RpcSender() = default;

  /// One call: posts the request and yields the reply's "result" member (null when absent), or a
  /// ClientError whose request is not set.
  virtual boost::asio::awaitable<Expected<boost::json::value, ClientError>> send(RpcRequest request,
                                                                                 boost::json::value params) = 0;
  /// A copy of the traffic counters.
  [[nodiscard]] virtual RpcTransportStats get_transport_stats() const = 0;
  /// The node URL as given.
  [[nodiscard]] virtual std::string url() const = 0;

  /// Like `send`, but hands the "result" member to `result` while the body arrives, so a large
  /// reply is never held whole, and reads the reply strictly: one that is not an object with a
  /// "result" or an "error" object (a null reply, neither member, an "error" that is a string,
  /// null, a number or an array, beside a result or not, a member given twice) is an Http error
  /// of the body. A result that `result` refuses is a JsonDecode error with its message, unless
  /// the reply turns out to be invalid JSON (Http) or to carry an "error" object (RpcError). A
  /// `result` that stops the read (ResultReader::stopped) ends the transfer there, and the call
  /// fails with an Http error whose HttpFailure is Stopped. `result` must outlive the call.
  virtual boost::asio::awaitable<Expected<void, ClientError>> send_streaming(RpcRequest request,
                                                                             boost::json::value params,
                                                                             ResultReader& result) = 0;
};

}  // namespace ds::rpc
