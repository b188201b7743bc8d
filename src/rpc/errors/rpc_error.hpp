#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/json/object.hpp>

#include "common/error.hpp"
#include "rpc/errors/rpc_simulate_transaction_result.hpp"

namespace ds::rpc {

/// What a node's error object carries besides code and message.
struct RpcResponseErrorData {
  struct Empty {
    friend bool operator==(const Empty&, const Empty&) = default;
  };
  struct SendTransactionPreflightFailure {
    RpcSimulateTransactionResult result;
    friend bool operator==(const SendTransactionPreflightFailure&, const SendTransactionPreflightFailure&) = default;
  };
  struct NodeUnhealthy {
    std::optional<std::uint64_t> num_slots_behind;
    friend bool operator==(const NodeUnhealthy&, const NodeUnhealthy&) = default;
  };

  std::variant<Empty, SendTransactionPreflightFailure, NodeUnhealthy> value;
  friend bool operator==(const RpcResponseErrorData&, const RpcResponseErrorData&) = default;
};

/// A JSON-RPC level failure.
struct RpcError {
  struct RpcRequestError {
    std::string message;
    friend bool operator==(const RpcRequestError&, const RpcRequestError&) = default;
  };
  struct RpcResponseError {
    std::int64_t code = 0;
    std::string message;
    RpcResponseErrorData data;
    friend bool operator==(const RpcResponseError&, const RpcResponseError&) = default;
  };
  struct ParseError {
    std::string expected;
    friend bool operator==(const ParseError&, const ParseError&) = default;
  };
  struct ForUser {
    std::string message;
    friend bool operator==(const ForUser&, const ForUser&) = default;
  };

  std::variant<RpcRequestError, RpcResponseError, ParseError, ForUser> value;
  friend bool operator==(const RpcError&, const RpcError&) = default;
};

/// The display of the data part: a preflight failure's log lines, counted, when it has any;
/// nothing otherwise. The texts are in rpc_error.cpp.
[[nodiscard]] std::string to_string(const RpcResponseErrorData& data);
/// The display text of each variant (rpc_error.cpp); a response error's ends with its data's.
/// The node's own text in them (messages, log lines) goes through ds::printable().
[[nodiscard]] std::string to_string(const RpcError& error);
/// Debug forms: Empty, NodeUnhealthy { num_slots_behind: Some(42) }, RpcResponseError { code: .., ... }.
[[nodiscard]] std::string debug_string(const RpcResponseErrorData& data);
[[nodiscard]] std::string debug_string(const RpcError& error);

/// The JSON-RPC error object: "code" (i64) and "message" (string), both required; other members
/// ignored.
struct RpcErrorObject {
  std::int64_t code = 0;
  std::string message;
  friend bool operator==(const RpcErrorObject&, const RpcErrorObject&) = default;
};
[[nodiscard]] Result<RpcErrorObject> read_rpc_error_object(const boost::json::value& value);

/// The "data" of a -32005 (node unhealthy) error: "numSlotsBehind", u64 or null or absent.
struct NodeUnhealthyErrorData {
  std::optional<std::uint64_t> num_slots_behind;
  friend bool operator==(const NodeUnhealthyErrorData&, const NodeUnhealthyErrorData&) = default;
};
[[nodiscard]] Result<NodeUnhealthyErrorData> read_node_unhealthy_error_data(const boost::json::value& value);

/// Codes whose "data" the client reads.
inline constexpr std::int64_t kSendTransactionPreflightFailureCode = -32002;
inline constexpr std::int64_t kNodeUnhealthyCode = -32005;

/// The log target of the transport. The reading of an error object below logs under it too: it
/// is part of reading the transport's reply.
inline constexpr std::string_view kHttpSenderLogTarget = "palvex_rpc_client::http_sender";

/// Builds the error of a reply whose "error" member is the object `error`:
///  - not a readable RpcErrorObject: RpcRequestError with the unreadable-response message, which
///    holds the object as compact JSON and the reader's message (rpc_error.cpp);
///  - code -32005: RpcResponseError with NodeUnhealthy when "data" reads as
///    NodeUnhealthyErrorData, else Empty;
///  - code -32002: RpcResponseError with SendTransactionPreflightFailure when "data" reads as
///    RpcSimulateTransactionResult, else Empty, and why it did not read goes to the debug log
///    (kHttpSenderLogTarget);
///  - any other code: RpcResponseError with Empty.
/// Code and message are copied in every RpcResponseError.
[[nodiscard]] RpcError rpc_error_from_error_object(const boost::json::object& error);

}  // namespace ds::rpc
