/*
 * Turns the error object of a JSON-RPC reply into an RpcError and renders such errors as display
 * or debug text. Reading has two stages. Code and message must both read, or the whole object
 * becomes an RpcRequestError; then the code chooses how "data" is read, and unreadable data costs
 * only the detail, leaving Empty. The display and debug functions each handle the data part in an
 * overload of their own, which the RpcError overload calls.
 */
#include "rpc/errors/rpc_error.hpp"

#include <fmt/format.h>
#include <boost/json/serialize.hpp>

#include "common/debug_format.hpp"
#include "common/logging.hpp"
#include "common/text.hpp"
#include "rpc/json/value_read.hpp"

namespace ds::rpc {
namespace {

std::string debug_slots(const std::optional<std::uint64_t>& slots) {
  return slots ? fmt::format("Some({})", *slots) : std::string("None");
}

}  // namespace

// Logs "a" and "b" give "2 log messages:", then each line on its own row, indented by two spaces
// and ended by a newline. Absent and empty logs both give an empty string.
std::string to_string(const RpcResponseErrorData& data) {
  const auto* failure = std::get_if<RpcResponseErrorData::SendTransactionPreflightFailure>(&data.value);
  if (!failure || !failure->result.logs || failure->result.logs->empty()) return {};
  const auto& logs = *failure->result.logs;
  std::string out = fmt::format("{} log messages:\n", logs.size());
  for (const auto& line : logs) {
    out += "  ";
    out += printable(line);
    out += '\n';
  }
  return out;
}

// The request message goes in as stored, so node text in it has to pass through printable() when
// the error is built, as rpc_error_from_error_object does. In a response error the "; " stays even
// when the data part is empty.
std::string to_string(const RpcError& error) {
  if (const auto* e = std::get_if<RpcError::RpcRequestError>(&error.value)) return "RPC request error: " + e->message;
  if (const auto* e = std::get_if<RpcError::RpcResponseError>(&error.value)) {
    return fmt::format("RPC response error {}: {}; {}", e->code, printable(e->message), to_string(e->data));
  }
  if (const auto* e = std::get_if<RpcError::ParseError>(&error.value)) return "parse error: expected " + e->expected;
  // The last alternative is taken without a test: std::get throws if a new variant is added
  // without a branch above.
  return std::get<RpcError::ForUser>(error.value).message;
}

std::string debug_string(const RpcResponseErrorData& data) {
  if (const auto* f = std::get_if<RpcResponseErrorData::SendTransactionPreflightFailure>(&data.value)) {
    return "SendTransactionPreflightFailure(" + debug_string(f->result) + ")";
  }
  if (const auto* n = std::get_if<RpcResponseErrorData::NodeUnhealthy>(&data.value)) {
    return "NodeUnhealthy { num_slots_behind: " + debug_slots(n->num_slots_behind) + " }";
  }
  return "Empty";
}

std::string debug_string(const RpcError& error) {
  if (const auto* e = std::get_if<RpcError::RpcRequestError>(&error.value)) {
    return "RpcRequestError(" + debug_quote(e->message) + ")";
  }
  if (const auto* e = std::get_if<RpcError::RpcResponseError>(&error.value)) {
    // Doubled braces are fmt's escape for a literal brace.
    return fmt::format("RpcResponseError {{ code: {}, message: {}, data: {} }}", e->code, debug_quote(e->message),
                       debug_string(e->data));
  }
  if (const auto* e = std::get_if<RpcError::ParseError>(&error.value))
    return "ParseError(" + debug_quote(e->expected) + ")";
  return "ForUser(" + debug_quote(std::get<RpcError::ForUser>(error.value).message) + ")";
}

// Stops at the first failure, so an object lacking both members reports "code". The member lookups
// give pointers into value, hence the double dereference: one for the Result, one for the pointer.
Result<RpcErrorObject> read_rpc_error_object(const boost::json::value& value) {
  if (!value.is_object()) return json::invalid_type_of(value, "struct RpcErrorObject");
  const auto& object = value.get_object();
  const auto code = json::required_member(object, "code");
  if (!code) return tl::unexpected(code.error());
  auto code_value = json::read_i64(**code);
  if (!code_value) return tl::unexpected(std::move(code_value.error()));
  const auto message = json::required_member(object, "message");
  if (!message) return tl::unexpected(message.error());
  auto message_value = json::read_string(**message);
  if (!message_value) return tl::unexpected(std::move(message_value.error()));
  return RpcErrorObject{*code_value, std::move(*message_value)};
}

Result<NodeUnhealthyErrorData> read_node_unhealthy_error_data(const boost::json::value& value) {
  if (!value.is_object()) return json::invalid_type_of(value, "struct NodeUnhealthyErrorData");
  const auto* slots = value.get_object().if_contains("numSlotsBehind");
  // Null and absent are a successful read with no count; a count that does not read is an error.
  if (!slots || slots->is_null()) return NodeUnhealthyErrorData{};
  auto n = json::read_u64(*slots);
  if (!n) return tl::unexpected(std::move(n.error()));
  return NodeUnhealthyErrorData{*n};
}

RpcError rpc_error_from_error_object(const boost::json::object& error) {
  // The reader takes a json::value, so the object is copied into one; the original still serves
  // for the message and for "data".
  const boost::json::value error_value(error);
  auto object = read_rpc_error_object(error_value);
  if (!object) {
    // The object is the node's text; the reader's message quotes it through printable() already.
    return RpcError{
        RpcError::RpcRequestError{fmt::format("Failed to deserialize RPC error response: {} [{}]",
                                              printable(boost::json::serialize(error)), object.error().message())}};
  }
  // The message is moved out here, so only object->code may be used below. Data starts as Empty,
  // the variant's first alternative, and stays so unless a branch replaces it.
  RpcError::RpcResponseError response{object->code, std::move(object->message), {}};
  const auto* data = error.if_contains("data");
  if (object->code == kNodeUnhealthyCode) {
    if (data) {
      // {"numSlotsBehind":null} gives NodeUnhealthy without a count, while "data" that is null
      // gives Empty, since null is not an object. Nothing is logged for the latter.
      if (auto unhealthy = read_node_unhealthy_error_data(*data)) {
        response.data.value = RpcResponseErrorData::NodeUnhealthy{unhealthy->num_slots_behind};
      }
    }
  } else if (object->code == kSendTransactionPreflightFailureCode) {
    // A missing "data" reads like null: not an object, so it fails like any other unreadable data.
    auto result = read_simulate_transaction_result(data ? *data : boost::json::value(nullptr));
    if (result) {
      response.data.value = RpcResponseErrorData::SendTransactionPreflightFailure{std::move(*result)};
    } else {
      log::logger(kHttpSenderLogTarget)
          ->debug("Failed to deserialize RpcSimulateTransactionResult: Error({})",
                  debug_quote(result.error().message()));
    }
  }
  return RpcError{std::move(response)};
}

}  // namespace ds::rpc
