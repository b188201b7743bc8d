// Telling a failure worth another attempt from a final one, and a node without the method called,
// from what the transport recorded in the error. The same over real failures: rpc_client_test.cpp.
#include "rpc/errors/failure_class.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using ds::rpc::ClientError;
using ds::rpc::ErrorKind;
using ds::rpc::HttpFailure;
using ds::rpc::RpcError;
using std::chrono::seconds;

// Builds the Http error of a reply with the given status. Leaving out retry_after means the reply
// had no such header, which is different from a header asking for zero seconds.
ErrorKind status(std::uint16_t code, std::optional<seconds> retry_after = std::nullopt, std::string body = {}) {
  return ErrorKind::http("HTTP status error", code).with_status_reply(retry_after, std::move(body));
}

// The message and data are fixed, so a verdict on this error can depend only on the code.
ErrorKind rpc_error(std::int64_t code) {
  return ErrorKind::rpc_error(RpcError{RpcError::RpcResponseError{code, "m", {}}});
}

TEST(FailureClass, TransientOrFinal) {
  struct Case {
    const char* name;
    ErrorKind kind;
    bool transient;
    std::optional<seconds> pause = {};
  };
  const Case cases[] = {
      {"connection refused or reset", ErrorKind::http("x", HttpFailure::Connection), true},
      {"time limit", ErrorKind::http("x", HttpFailure::TimedOut), true},
      {"reply cut short", ErrorKind::http("x", HttpFailure::CutShort), true},
      {"429", status(429), true},
      {"429 with Retry-After", status(429, seconds(5)), true, seconds(5)},
      {"502", status(502), true},
      {"503", status(503), true},
      {"503 with Retry-After", status(503, seconds(7)), true, seconds(7)},
      {"503 with Retry-After at the bound", status(503, seconds(120)), true, seconds(120)},
      {"503 with Retry-After past the bound", status(503, seconds(121)), true, seconds(120)},
      {"503 with Retry-After 0", status(503, seconds(0)), true, seconds(0)},
      {"504", status(504), true},
      {"502 with Retry-After: only 429 and 503 ask for a pause", status(502, seconds(5)), true},
      {"400", status(400), false},
      {"401", status(401), false},
      {"404", status(404), false},
      {"408", status(408), false},
      {"400 with Retry-After", status(400, seconds(5)), false},
      {"500", status(500), false},
      {"501", status(501), false},
      {"a body that is not JSON-RPC", ErrorKind::http("x", HttpFailure::Body), false},
      {"an Http failure of unknown cause", ErrorKind::http("x"), false},
      {"a bad URL", ErrorKind::http("x", HttpFailure::Other), false},
      {"an abandoned call", ErrorKind::http("x", HttpFailure::Abandoned), false},
      {"a result that does not read", ErrorKind::json_decode("missing field `accounts`"), false},
      {"an account that does not decode", ErrorKind::rpc_error(RpcError{RpcError::ParseError{"Pubkey"}}), false},
      {"an error object", rpc_error(-32005), false},
      {"io", ErrorKind::io("x"), false},
      {"custom", ErrorKind::custom("x"), false},
  };
  for (const auto& c : cases) {
    const ClientError error(ds::rpc::RpcMethod::GetProgramAccountsV2, c.kind);
    EXPECT_EQ(ds::rpc::is_transient(error), c.transient) << c.name;
    EXPECT_EQ(ds::rpc::requested_pause(error), c.pause) << c.name;
  }
}

TEST(FailureClass, MethodNotFound) {
  // -32601 is JSON-RPC's code for an unknown method. The message is a bare "x", so only the code
  // can lead to a match.
  const std::string rpc_body = R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"x"},"id":0})";
  struct Case {
    const char* name;
    ErrorKind kind;
    bool not_found;
  };
  // Two kinds of evidence count: the code -32601, in an error object or in the body of a refused
  // request, and a plain body saying that the method is missing or unsupported, in any letter
  // case. The status can overrule both: with 429, 500 or 503 the same words or code do not count.
  // Nor does matching text in a request error, a transport failure or a decoding error.
  const Case cases[] = {
      {"error object -32601", rpc_error(-32601), true},
      {"error object -32602", rpc_error(-32602), false},
      {"error object -32600", rpc_error(-32600), false},
      {"a request error", ErrorKind::rpc_error(RpcError{RpcError::RpcRequestError{"Method not found"}}), false},
      {"404 with a -32601 object", status(404, std::nullopt, rpc_body), true},
      {"400 with a -32601 object", status(400, std::nullopt, rpc_body), true},
      {"400 with another code", status(400, std::nullopt, R"({"error":{"code":-32602,"message":"bad"}})"), false},
      {"400 saying so", status(400, std::nullopt, "Method not found"), true},
      {"403 saying so", status(403, std::nullopt, "method getProgramAccountsV2 is not supported on this plan"), true},
      {"404 saying so", status(404, std::nullopt, "Unknown method: getProgramAccountsV2"), true},
      {"405 saying so", status(405, std::nullopt, R"({"message":"Unsupported method"})"), true},
      {"501 saying so", status(501, std::nullopt, "the method does not exist"), true},
      {"400 about a method, in capitals", status(400, std::nullopt, "METHOD NOT AVAILABLE"), true},
      {"404 without the word method", status(404, std::nullopt, "Not Found"), false},
      {"404 with nothing", status(404), false},
      {"400 about something else", status(400, std::nullopt, "invalid params: limit must be at most 10000"), false},
      {"429 saying so is throttling", status(429, std::nullopt, "method not available, slow down"), false},
      {"503 saying so is the node's trouble", status(503, std::nullopt, "method not available right now"), false},
      {"500 with a -32601 object", status(500, std::nullopt, rpc_body), false},
      {"a transport failure", ErrorKind::http("method not found", HttpFailure::Connection), false},
      {"a result that does not read", ErrorKind::json_decode("method not found"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ds::rpc::is_method_not_found(ClientError(c.kind)), c.not_found) << c.name;
  }
}

TEST(FailureClass, RefusalsOfTheQuery) {
  using ds::rpc::Refusal;
  const auto rpc = [](std::int64_t code, std::string message) {
    return ErrorKind::rpc_error(RpcError{RpcError::RpcResponseError{code, std::move(message), {}}});
  };
  const std::string too_many =
      "Too many accounts requested (10000001 pubkeys), Please use getProgramAccountsV2 with pagination";
  const std::string excluded =
      "Tokenis9xgQh7yMRbNBnV6uFq7LANbuZJwebxWBWixf excluded from account secondary indexes; this RPC method "
      "unavailable for key";
  struct Case {
    const char* name;
    ErrorKind kind;
    Refusal refusal;
  };
  const Case cases[] = {
      {"too many accounts, as an error object", rpc(-32600, too_many), Refusal::TooLarge},
      {"too many accounts, in a 400's words", status(400, std::nullopt, too_many), Refusal::TooLarge},
      {"too many accounts, in capitals in a 500", status(500, std::nullopt, "TOO MANY ACCOUNTS"), Refusal::TooLarge},
      {"-32010, as an error object", rpc(-32010, excluded), Refusal::TooLarge},
      {"-32010 with other words", rpc(-32010, "unavailable"), Refusal::TooLarge},
      {"-32010 in a 400's body",
       status(400, std::nullopt, R"({"jsonrpc":"2.0","error":{"code":-32010,"message":"x"},"id":0})"),
       Refusal::TooLarge},
      {"413", status(413), Refusal::TooLarge},
      {"413 with words", status(413, std::nullopt, "Request Entity Too Large"), Refusal::TooLarge},
      {"403", status(403), Refusal::Forbidden},
      {"403 naming a filter", status(403, std::nullopt, "filter not allowed on this plan"), Refusal::Forbidden},
      {"a filter rule, as an error object", rpc(-32602, "Invalid filters: memcmp offset 213 is not allowed"),
       Refusal::FilterRule},
      {"a filter rule, in a 400's words", status(400, std::nullopt, "dataSize filter required"), Refusal::FilterRule},
      {"a 503 naming a filter is the node's trouble", status(503, std::nullopt, "filter service down"), Refusal::None},
      {"deprioritized, as an error object", rpc(-32603, "Request deprioritized"), Refusal::Deprioritized},
      {"deprioritized, in a 429's words", status(429, std::nullopt, "request deprioritized, try later"),
       Refusal::Deprioritized},
      {"deprioritized, in a 503's words", status(503, std::nullopt, "Deprioritized"), Refusal::Deprioritized},
      {"another error object", rpc(-32005, "Node is behind"), Refusal::None},
      {"method not found", rpc(-32601, "Method not found"), Refusal::None},
      {"a 400 about something else", status(400, std::nullopt, "invalid params: limit must be at most 10000"),
       Refusal::None},
      {"a 502", status(502, std::nullopt, "<html>bad gateway</html>"), Refusal::None},
      {"a transport failure whose words say so", ErrorKind::http("too many accounts", HttpFailure::Connection),
       Refusal::None},
      {"a result that does not read", ErrorKind::json_decode("too many accounts"), Refusal::None},
      {"a request error", ErrorKind::rpc_error(RpcError{RpcError::RpcRequestError{"deprioritized"}}), Refusal::None},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ds::rpc::refusal_of(ClientError(c.kind)), c.refusal)
        << c.name << ": " << ds::rpc::to_string(ds::rpc::refusal_of(ClientError(c.kind)));
  }
}

TEST(FailureClass, WhatAStatusCameWithIsKeptButNotShown) {
  const ErrorKind bare = ErrorKind::http("HTTP status server error (503) for url (http://x/)", 503);
  // Same text and status as bare, plus a Retry-After value and a body ten characters over the
  // limit, so any difference in the output below could come only from those extras.
  const ErrorKind kept = ErrorKind::http("HTTP status server error (503) for url (http://x/)", 503)
                             .with_status_reply(seconds(7), std::string(ds::rpc::kMaxKeptErrorBody + 10, 'b'));
  EXPECT_EQ(kept.to_string(), bare.to_string());
  EXPECT_EQ(kept.debug_string(), bare.debug_string());
  EXPECT_EQ(ClientError(kept).to_string(), ClientError(bare).to_string());
  EXPECT_EQ(kept.http_status(), 503);
  // Passing a status number to http() also records the cause as Status, without the caller naming
  // it.
  EXPECT_EQ(kept.http_failure(), HttpFailure::Status);
  EXPECT_EQ(kept.retry_after(), seconds(7));
  // The body is cut to the limit when it is stored, so an error never carries more of the reply
  // than that.
  EXPECT_EQ(kept.status_body().size(), ds::rpc::kMaxKeptErrorBody);
  // The recorded cause stays out of both text forms as well; it can be seen only through
  // http_failure.
  EXPECT_EQ(ErrorKind::http("x", HttpFailure::CutShort).to_string(), "x");
  EXPECT_EQ(ErrorKind::http("x", HttpFailure::CutShort).debug_string(), R"(Http("x"))");
}

}  // namespace
