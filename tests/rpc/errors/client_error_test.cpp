/*
 * Checks how RPC client errors read as text and how they are built from the error object of a
 * JSON-RPC reply. The fixture tests pass JSON through rpc_error_from_error_object and compare the
 * display text, the typed data inside the error and the debug lines caught in memory. The last
 * tests give simulation results straight to read_simulate_transaction_result, checking what is
 * read and the message for input that fits no form. Logging is installed through free functions
 * rather than passed in, so the fixture must set it up before each of its tests and remove it
 * afterwards.
 */
#include "rpc/errors/client_error.hpp"

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <boost/json/parse.hpp>

#include "common/logging.hpp"
#include "rpc/errors/rpc_error.hpp"

namespace {

using ds::rpc::ClientError;
using ds::rpc::ErrorKind;
using ds::rpc::RpcError;
using ds::rpc::RpcMethod;
using ds::rpc::RpcResponseErrorData;

TEST(ClientError, DisplayIsTheKindsTextAndHidesTheRequest) {
  // The last two rows pass default-constructed errors, so they also fix which kind a default
  // TransactionError and SignerError stand for.
  const std::vector<std::pair<ErrorKind, std::string>> rows = {
      {ErrorKind::io("broken pipe"), "broken pipe"},
      {ErrorKind::http("HTTP status client error (429 Too Many Requests) for url (http://x/)", 429),
       "HTTP status client error (429 Too Many Requests) for url (http://x/)"},
      {ErrorKind::middleware("stage failed"), "Middleware: stage failed"},
      {ErrorKind::json_decode("data did not match any variant of untagged enum OptionalContext"),
       "data did not match any variant of untagged enum OptionalContext"},
      {ErrorKind::custom("oops"), "Custom: oops"},
      {ErrorKind::rpc_error(RpcError{RpcError::ParseError{"Pubkey"}}), "parse error: expected Pubkey"},
      {ErrorKind::rpc_error(RpcError{RpcError::ParseError{"Account from rpc"}}),
       "parse error: expected Account from rpc"},
      {ErrorKind::rpc_error(RpcError{RpcError::RpcRequestError{"bad"}}), "RPC request error: bad"},
      {ErrorKind::rpc_error(RpcError{RpcError::ForUser{"do this"}}), "do this"},
      {ErrorKind::transaction_error(ds::rpc::TransactionError{}), "Account in use"},
      {ErrorKind::signing_error(ds::rpc::SignerError{}), "keypair-pubkey mismatch"},
  };
  for (const auto& [kind, text] : rows) {
    EXPECT_EQ(ClientError(kind).to_string(), text);
    // The same text is expected with a method attached, so a request name that crept into
    // to_string would fail here and not in the check above.
    EXPECT_EQ(ClientError(RpcMethod::GetProgramAccounts, kind).to_string(), text);
  }
  // The status is held apart from the text: "x" contains no number, yet 429 comes back. Without a
  // status the result is nullopt, not 0.
  EXPECT_EQ(ErrorKind::http("x", 429).http_status(), 429);
  EXPECT_EQ(ErrorKind::http("x").http_status(), std::nullopt);
}

TEST(ClientError, DebugFormNamesRequestAndKind) {
  const ClientError parse(RpcMethod::GetProgramAccounts,
                          ErrorKind::rpc_error(RpcError{RpcError::ParseError{"Pubkey"}}));
  EXPECT_EQ(parse.debug_string(),
            R"(Error { request: Some(GetProgramAccounts), kind: RpcError(ParseError("Pubkey")) })");
  ClientError http(ErrorKind::http("timed out"));
  EXPECT_EQ(http.debug_string(), R"(Error { request: None, kind: Http("timed out") })");
  // The request can be attached after construction. Only the request part of the debug text
  // changes, from None to Some(...), and a custom method is printed with its name in quotes.
  http.set_request(ds::rpc::RpcRequest::custom("myMethod"));
  EXPECT_EQ(http.debug_string(), R"(Error { request: Some(Custom { method: "myMethod" }), kind: Http("timed out") })");
  // Nested data is printed down to its innermost field, and the optional slot count keeps its
  // wrapper, so 42 reads as Some(42).
  const ClientError response(ErrorKind::rpc_error(
      RpcError{RpcError::RpcResponseError{-32005, "unhealthy", {RpcResponseErrorData::NodeUnhealthy{42}}}}));
  EXPECT_EQ(
      response.debug_string(),
      R"(Error { request: None, kind: RpcError(RpcResponseError { code: -32005, message: "unhealthy", data: NodeUnhealthy { num_slots_behind: Some(42) } }) })");
}

// Builds the error of a reply's "error" member, as the transport does, and captures the sender's
// debug lines.
class ErrorObjectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clears any logger left by an earlier test, so that the one installed below is the one in
    // force.
    ds::log::uninstall_logging_for_tests();
    // The filter names the sender's log target at debug level. The tests that expect a debug line
    // depend on this, because that line is logged under exactly this target.
    ds::log::LogSettings settings{ds::log::LogFilter::parse("palvex_rpc_client::http_sender=debug"), false,
                                  std::make_shared<spdlog::sinks::ostream_sink_mt>(log_)};
    // A fatal failure in SetUp makes GoogleTest skip the test body, so a check for an empty log
    // cannot pass merely because no logger was installed.
    ASSERT_TRUE(ds::log::install_logging(std::move(settings)).has_value());
  }
  // The sink holds a reference to log_, so the logger has to go while the fixture and its stream
  // still exist. TearDown runs before the fixture's members are destroyed.
  void TearDown() override { ds::log::uninstall_logging_for_tests(); }

  // Expects valid JSON with an object at the top; anything else throws and fails the test before
  // the code under test runs. The parsed value is a temporary that ends with the return statement,
  // so the returned error must not refer into it.
  RpcError build(const char* json) {
    return ds::rpc::rpc_error_from_error_object(boost::json::parse(json).as_object());
  }
  // Returns a reference into the error passed in, so a result taken from a temporary may only be
  // used within the same expression. If the error holds another alternative, std::get throws and
  // the test fails.
  static const RpcError::RpcResponseError& response(const RpcError& e) {
    return std::get<RpcError::RpcResponseError>(e.value);
  }
  // Splits a copy of everything logged so far in the current test. An empty log gives no lines,
  // and the newline that ends the last record adds no empty entry.
  std::vector<std::string> log_lines() const {
    std::vector<std::string> lines;
    std::istringstream in(log_.str());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  std::ostringstream log_;
};

TEST_F(ErrorObjectTest, PlainCodeDisplaysWithTrailingSeparator) {
  const auto e = build(R"({"code":-32602,"message":"Invalid params: bad"})");
  // The separator "; " is written even when no data follows it, which is why the expected text
  // ends in a space.
  EXPECT_EQ(ds::rpc::to_string(e), "RPC response error -32602: Invalid params: bad; ");
  EXPECT_EQ(response(e).data, RpcResponseErrorData{});
  EXPECT_TRUE(log_lines().empty());
}

TEST_F(ErrorObjectTest, NodeUnhealthyData) {
  struct Case {
    const char* json;
    RpcResponseErrorData expected;
  };
  using Unhealthy = RpcResponseErrorData::NodeUnhealthy;
  // Three outcomes must be told apart: a known count, NodeUnhealthy without a count, and no data
  // at all. A missing or null numSlotsBehind still gives NodeUnhealthy, while -1 or a string in
  // place of the object leaves the data empty. The last row shows that the code selects the
  // reader: the same well-formed member under -32004 is ignored.
  const std::vector<Case> cases = {
      {R"({"code":-32005,"message":"Node is behind","data":{"numSlotsBehind":42}})", {Unhealthy{42}}},
      {R"({"code":-32005,"message":"Node is behind","data":{}})", {Unhealthy{}}},
      {R"({"code":-32005,"message":"Node is behind","data":{"numSlotsBehind":null}})", {Unhealthy{}}},
      {R"({"code":-32005,"message":"Node is behind","data":{"numSlotsBehind":-1}})", {}},
      {R"({"code":-32005,"message":"Node is behind","data":"behind"})", {}},
      {R"({"code":-32005,"message":"Node is behind"})", {}},
      {R"({"code":-32004,"message":"x","data":{"numSlotsBehind":42}})", {}},
  };
  for (const auto& c : cases) {
    const auto e = build(c.json);
    EXPECT_EQ(response(e).data, c.expected) << c.json;
    // Nothing may follow the separator, even when a slot count was read. A text shorter than two
    // characters would make the subtraction wrap and substr throw.
    EXPECT_EQ(ds::rpc::to_string(e).substr(ds::rpc::to_string(e).size() - 2), "; ") << c.json;
  }
  EXPECT_EQ(response(build(R"({"code":-32005,"message":"m"})")).code, -32005);
  EXPECT_EQ(response(build(R"({"code":-32005,"message":"m"})")).message, "m");
  // Unreadable data under -32005 is dropped silently, unlike unreadable data under -32002, which
  // leaves a debug line.
  EXPECT_TRUE(log_lines().empty());
}

TEST_F(ErrorObjectTest, PreflightFailureShowsItsLogLines) {
  const auto e = build(
      R"({"code":-32002,"message":"Transaction simulation failed","data":{"err":{"InstructionError":[1,{"Custom":1}]},"logs":["Program A invoke [1]","Program A failed"],"accounts":null,"unitsConsumed":1400}})");
  // The count comes from the logs array: two entries give "2 log messages:", then each entry
  // follows on its own line, indented by two spaces and ended by a newline.
  EXPECT_EQ(ds::rpc::to_string(e),
            "RPC response error -32002: Transaction simulation failed; 2 log messages:\n"
            "  Program A invoke [1]\n"
            "  Program A failed\n");
  // This reference points into e, which therefore has to stay alive for the checks below.
  const auto& failure = std::get<RpcResponseErrorData::SendTransactionPreflightFailure>(response(e).data.value);
  ASSERT_TRUE(failure.result.err.has_value());
  EXPECT_EQ(failure.result.err->kind, ds::rpc::TransactionErrorKind::InstructionError);
  // In [1,{"Custom":1}] the first element is the position of the instruction and the second is its
  // error, here a custom code.
  EXPECT_EQ(failure.result.err->index, 1);
  EXPECT_EQ(failure.result.err->instruction.kind, ds::rpc::InstructionErrorKind::Custom);
  EXPECT_EQ(failure.result.err->instruction.custom_code, 1u);
  EXPECT_EQ(failure.result.units_consumed, 1400u);
  EXPECT_TRUE(log_lines().empty());
}

TEST_F(ErrorObjectTest, PreflightFailureWithoutLogsShowsNothingAfterTheSeparator) {
  // An empty array, a missing member and null all count as having no logs, so no "0 log messages"
  // heading appears.
  for (const char* json :
       {R"({"code":-32002,"message":"m","data":{"logs":[]}})", R"({"code":-32002,"message":"m","data":{}})",
        R"({"code":-32002,"message":"m","data":{"logs":null}})"}) {
    const auto e = build(json);
    EXPECT_EQ(ds::rpc::to_string(e), "RPC response error -32002: m; ") << json;
    // Missing logs do not make the data unreadable: the preflight form is still chosen, with
    // nothing to list.
    EXPECT_TRUE(std::holds_alternative<RpcResponseErrorData::SendTransactionPreflightFailure>(response(e).data.value));
  }
}

TEST_F(ErrorObjectTest, UnreadablePreflightDataIsEmptyAndLogsOneDebugLine) {
  const auto e = build(R"({"code":-32002,"message":"m","data":"oops"})");
  // Unreadable data costs only the data. The error remains an RpcResponseError, since response()
  // would throw for another alternative.
  EXPECT_EQ(response(e).data, RpcResponseErrorData{});
  const auto lines = log_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("DEBUG palvex_rpc_client::http_sender: Failed to deserialize RpcSimulateTransactionResult: "),
            std::string::npos)
      << lines[0];
  // The log line carries a backslash before each quote, so the pattern has to contain the
  // backslashes as well.
  EXPECT_NE(lines[0].find("invalid type: string \\\"oops\\\", expected struct RpcSimulateTransactionResult"),
            std::string::npos)
      << lines[0];
  // A missing "data" fails the same way.
  (void)build(R"({"code":-32002,"message":"m"})");
  // The stream keeps growing during a test, so two lines mean the earlier one plus exactly one
  // from the second build.
  EXPECT_EQ(log_lines().size(), 2u);
}

TEST_F(ErrorObjectTest, UnreadableErrorObjectBecomesARequestError) {
  struct Case {
    const char* json;
    std::string text;
  };
  // The text repeats the rejected object and then gives the reason in brackets. The object is
  // written out again from its parsed form, so 1.5 appears there as 1.5E0, while the reason prints
  // it as 1.5.
  const std::vector<Case> cases = {
      {R"({"message":"no code"})",
       R"(RPC request error: Failed to deserialize RPC error response: {"message":"no code"} [missing field `code`])"},
      {R"({"code":-1})",
       R"(RPC request error: Failed to deserialize RPC error response: {"code":-1} [missing field `message`])"},
      {R"({"code":"x","message":"m"})",
       R"(RPC request error: Failed to deserialize RPC error response: {"code":"x","message":"m"} [invalid type: string "x", expected i64])"},
      {R"({"code":1.5,"message":"m"})",
       R"(RPC request error: Failed to deserialize RPC error response: {"code":1.5E0,"message":"m"} [invalid type: floating point `1.5`, expected i64])"},
  };
  for (const auto& c : cases) {
    const auto e = build(c.json);
    EXPECT_TRUE(std::holds_alternative<RpcError::RpcRequestError>(e.value)) << c.json;
    EXPECT_EQ(ds::rpc::to_string(e), c.text);
  }
  // Other members are ignored once code and message read.
  EXPECT_EQ(ds::rpc::to_string(build(R"({"code":7,"message":"m","extra":[1]})")), "RPC response error 7: m; ");
}

// The node's own text reaches a terminal only with its control characters escaped, and cut short.
TEST_F(ErrorObjectTest, NodeTextIsShownEscapedAndCut) {
  // Well past the limit of 1024 characters, so the expected text is the first 1024 followed by
  // "...".
  const std::string long_text(5000, 'x');
  const std::string cut = std::string(1024, 'x') + "...";
  struct Case {
    const char* name;
    std::string json;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"message with escape sequences and a forged line",
       R"({"code":-32000,"message":"\u001b[2J\u001b]0;owned\u0007\nBackfill finished OK"})",
       "RPC response error -32000: \\u{1b}[2J\\u{1b}]0;owned\\u{7}\\nBackfill finished OK; "},
      {"C1 control in the message", R"({"code":1,"message":"a\u009b2Jb"})", "RPC response error 1: a\\u{9b}2Jb; "},
      {"long message", R"({"code":1,"message":")" + long_text + R"("})", "RPC response error 1: " + cut + "; "},
      {"log lines", R"({"code":-32002,"message":"m","data":{"logs":["ok","\u001b[1A\rProgram B success"]}})",
       "RPC response error -32002: m; 2 log messages:\n  ok\n  \\u{1b}[1A\\rProgram B success\n"},
      {"unreadable object", R"({"code":"\u001b[2J"})",
       "RPC request error: Failed to deserialize RPC error response: {\"code\":\"\\u001b[2J\"} [invalid type: "
       "string \"\\u{1b}[2J\", expected i64]"},
      {"long unreadable object", R"({"message":")" + long_text + R"("})",
       "RPC request error: Failed to deserialize RPC error response: " +
           (R"({"message":")" + long_text).substr(0, 1024) + "... [missing field `code`]"},
  };
  for (const auto& c : cases) EXPECT_EQ(ds::rpc::to_string(build(c.json.c_str())), c.text) << c.name;
}

TEST(SimulateTransactionResult, ReadsEveryMember) {
  // The three inner instructions have the three accepted shapes, the accounts list mixes null with
  // a real entry, and 255 is the largest account index that fits a byte. The member "unknown" must
  // not cause a refusal.
  const auto value = boost::json::parse(R"({
    "err": "AccountInUse",
    "logs": ["a"],
    "accounts": [null, {"lamports":1,"data":["AQID","base64"],"owner":"Tokenis9xgQh7yMRbNBnV6uFq7LANbuZJwebxWBWixf","executable":false,"rentEpoch":2}],
    "unitsConsumed": 5,
    "returnData": {"programId":"P","data":["AQID","base64"]},
    "innerInstructions": [{"index":0,"instructions":[
        {"programIdIndex":1,"accounts":[0,255],"data":"3Bxs","stackHeight":null},
        {"program":"spl-token","programId":"T","parsed":{"type":"transfer"},"stackHeight":2},
        {"programId":"T","accounts":["A","B"],"data":"3Bxs"}]}],
    "replacementBlockhash": {"blockhash":"H","lastValidBlockHeight":9},
    "unknown": true
  })");
  const auto read = ds::rpc::read_simulate_transaction_result(value);
  ASSERT_TRUE(read.has_value()) << read.error().message();
  ASSERT_TRUE(read->accounts.has_value());
  ASSERT_EQ(read->accounts->size(), 2u);
  // A null account stays in the list as an empty entry, so positions still match those in the
  // reply.
  EXPECT_FALSE((*read->accounts)[0].has_value());
  ASSERT_TRUE((*read->accounts)[1].has_value());
  // The base64 text AQID stands for the sextets 0, 16, 8 and 3, which regroup into the bytes 1, 2
  // and 3.
  EXPECT_EQ(ds::rpc::decode_account(*(*read->accounts)[1])->data, (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(read->return_data->program_id, "P");
  EXPECT_EQ(read->replacement_blockhash->last_valid_block_height, 9u);
  // The members present decide the form: programIdIndex gives a compiled instruction, parsed gives
  // a parsed one, and programId with accounts and data but no parsed gives a partially decoded
  // one.
  const auto& instructions = (*read->inner_instructions)[0].instructions;
  ASSERT_EQ(instructions.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<ds::rpc::UiCompiledInstruction>(instructions[0].value));
  const auto& parsed = std::get<ds::rpc::UiParsedInstruction>(instructions[1].value);
  EXPECT_TRUE(std::holds_alternative<ds::rpc::ParsedInstruction>(parsed.value));
  const auto& partial = std::get<ds::rpc::UiParsedInstruction>(instructions[2].value);
  EXPECT_TRUE(std::holds_alternative<ds::rpc::UiPartiallyDecodedInstruction>(partial.value));
  EXPECT_NE(ds::rpc::debug_string(*read).find("units_consumed: Some(5)"), std::string::npos);
}

TEST(SimulateTransactionResult, RefusesWhatFitsNoForm) {
  struct Case {
    const char* json;
    std::string message;
  };
  const std::vector<Case> cases = {
      {R"({"innerInstructions":[{"index":0,"instructions":[{"programIdIndex":1,"accounts":[256],"data":"x"}]}]})",
       "data did not match any variant of untagged enum UiInstruction"},
      {R"({"innerInstructions":[{"index":0,"instructions":[5]}]})",
       "data did not match any variant of untagged enum UiInstruction"},
      {R"({"err":"NotAKind"})", "unknown variant `NotAKind`"},
      {R"({"err":"Not\u001bKind"})", "unknown variant `Not\\u{1b}Kind`"},
      {R"({"accounts":[{"lamports":1}]})", "missing field `data`"},
      {R"({"unitsConsumed":-5})", "invalid type: integer `-5`, expected u64"},
      {R"({"returnData":{"programId":"P","data":["AQID","base58"]}})", "unknown variant `base58`, expected `base64`"},
      {R"({"returnData":{"programId":"P","data":["AQID","\n"]}})", "unknown variant `\\n`, expected `base64`"},
      {R"([])", "invalid type: sequence, expected struct RpcSimulateTransactionResult"},
  };
  for (const auto& c : cases) {
    const auto read = ds::rpc::read_simulate_transaction_result(boost::json::parse(c.json));
    // The message is read next, and that is only valid when the read was refused.
    ASSERT_FALSE(read.has_value()) << c.json;
    EXPECT_EQ(read.error().message(), c.message) << c.json;
  }
}

}  // namespace
