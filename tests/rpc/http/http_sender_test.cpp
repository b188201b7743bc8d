// The HTTP transport against a real local HTTP server (the node double).
#include "rpc/http/http_sender.hpp"

#include <functional>
#include <new>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "common/logging.hpp"
#include "node_double/node_double.hpp"
#include "rpc/errors/failure_class.hpp"
#include "rpc/json/sax_handler.hpp"
#include "support/run_task.hpp"
#include "support/test_pki.hpp"
#include "support/tls_front.hpp"

namespace ds::rpc {
namespace {
namespace asio = boost::asio;
using ::testing::HasSubstr;
using ::testing::Not;
using tools::NodeDouble;
using tools::NodeDoubleConfig;
using tools::Reply;

using ds::testing::run_task;

std::unique_ptr<NodeDouble> start_node(std::vector<Reply> script, Reply reply = Reply::generated()) {
  NodeDoubleConfig config;
  config.accounts.accounts = 3;
  config.script = std::move(script);
  config.reply = std::move(reply);
  auto node = NodeDouble::start(std::move(config));
  EXPECT_TRUE(node.has_value());
  return std::move(*node);
}

constexpr const char* kOk = R"({"jsonrpc":"2.0","result":5,"id":0})";

tl::expected<boost::json::value, ClientError> call(HttpSender& sender) {
  return run_task(sender.send(RpcMethod::GetHealth, boost::json::array{}));
}

// Captures the lines logged while it lives.
class LogCapture {
 public:
  explicit LogCapture(std::string_view filter) {
    log::uninstall_logging_for_tests();
    (void)log::install_logging(
        {log::LogFilter::parse(filter), false, std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)});
  }
  ~LogCapture() { log::uninstall_logging_for_tests(); }
  std::vector<std::string> lines() const {
    std::vector<std::string> result;
    std::istringstream in(out_.str());
    for (std::string line; std::getline(in, line);) result.push_back(line.substr(line.find("Z ") + 2));
    return result;
  }

 private:
  std::ostringstream out_;
};

TEST(HttpSenderTest, IdsCountFromZeroAndHeadersAreSent) {
  auto node = start_node({}, Reply::fixed(200, kOk));
  auto sender = HttpSender::new_with_timeout(node->url(), std::chrono::seconds(5)).value();
  ASSERT_EQ(call(*sender), boost::json::value(5));
  ASSERT_EQ(call(*sender), boost::json::value(5));
  const auto requests = node->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body, R"({"jsonrpc":"2.0","id":0,"method":"getHealth","params":[]})");
  EXPECT_EQ(requests[1].body, R"({"jsonrpc":"2.0","id":1,"method":"getHealth","params":[]})");
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].header("palvex-client"), "dataservice/2.1.6");
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  EXPECT_EQ(requests[0].header("accept"), "*/*");
  EXPECT_EQ(requests[0].header("accept-encoding"), "gzip, br, deflate");
}

TEST(HttpSenderTest, RetryPauseTable) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  const std::pair<std::optional<std::string_view>, milliseconds> cases[] = {
      {std::nullopt, milliseconds(500)},
      {"3", seconds(3)},
      {"0", seconds(0)},
      {"119", seconds(119)},
      {"+7", seconds(7)},
      // A node that asks for longer gets the longest pause any Retry-After is taken for.
      {"120", seconds(120)},
      {"121", kMaxRetryAfter},
      {"86400", kMaxRetryAfter},
      {"-1", milliseconds(500)},
      {"1.5", milliseconds(500)},
      {"abc", milliseconds(500)},
      {"", milliseconds(500)},
      {"+", milliseconds(500)},
      {"++7", milliseconds(500)},
      {"Wed, 21 Oct 2015 07:28:00 GMT", milliseconds(500)},
      {"99999999999999999999999", kMaxRetryAfter},
      {"5\x01", milliseconds(500)},
  };
  for (const auto& [header, pause] : cases) {
    EXPECT_EQ(retry_pause(header), pause) << (header ? std::string(*header) : "<none>");
  }
  EXPECT_EQ(duration_debug(milliseconds(500)), "500ms");
  EXPECT_EQ(duration_debug(seconds(3)), "3s");
  EXPECT_EQ(duration_debug(seconds(0)), "0ns");
}

TEST(HttpSenderTest, RetryAfterTable) {
  using std::chrono::seconds;
  const std::pair<std::optional<std::string_view>, std::optional<seconds>> cases[] = {
      {std::nullopt, std::nullopt},
      {"0", seconds(0)},
      {"7", seconds(7)},
      {"+7", seconds(7)},
      {"120", seconds(120)},
      {"3600", kMaxRetryAfter},
      {"99999999999999999999999", kMaxRetryAfter},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-1", std::nullopt},
      {"1.5", std::nullopt},
      {"7 ", std::nullopt},
      {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
  };
  for (const auto& [header, after] : cases) {
    EXPECT_EQ(parse_retry_after(header), after) << (header ? std::string(*header) : "<none>");
  }
}

TEST(HttpSenderTest, ABadStatusKeepsTheStartOfItsBodyAndItsRetryAfter) {
  const std::string long_body = "Method not found" + std::string(100 << 10, '.');
  auto node = start_node(
      {Reply::fixed(404, long_body), Reply::fixed(503, "busy").with_header("Retry-After", "9"), Reply::fixed(502, "")},
      Reply::fixed(200, kOk));
  auto sender = HttpSender::new_with_timeout(node->url(), std::chrono::seconds(5)).value();
  const auto long_one = call(*sender);
  ASSERT_FALSE(long_one.has_value());
  EXPECT_EQ(long_one.error().kind().http_status(), 404);
  EXPECT_EQ(long_one.error().kind().http_failure(), HttpFailure::Status);
  EXPECT_EQ(long_one.error().kind().status_body(), long_body.substr(0, kMaxKeptErrorBody));
  EXPECT_EQ(long_one.error().kind().retry_after(), std::nullopt);
  EXPECT_EQ(long_one.error().to_string(), "HTTP status client error (404) for url (" + node->url() + ")");
  const auto busy = call(*sender);
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error().kind().status_body(), "busy");
  EXPECT_EQ(busy.error().kind().retry_after(), std::chrono::seconds(9));
  EXPECT_EQ(busy.error().to_string(), "HTTP status server error (503) for url (" + node->url() + ")");
  const auto empty = call(*sender);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().kind().status_body(), "");
  // The connection a body was left unread on is not reused for the next call.
  EXPECT_EQ(call(*sender), boost::json::value(5));
}

TEST(HttpSenderTest, RetriedCallResendsTheSameText) {
  auto node = start_node({Reply::too_many_requests("0"), Reply::too_many_requests("0")}, Reply::fixed(200, kOk));
  auto sender = HttpSender::new_with_timeout(node->url(), std::chrono::seconds(5)).value();
  ASSERT_EQ(call(*sender), boost::json::value(5));
  const auto requests = node->requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].body, requests[1].body);
  EXPECT_EQ(requests[1].body, requests[2].body);
  EXPECT_THAT(requests[0].body, HasSubstr(R"("id":0)"));
}

TEST(HttpSenderTest, SixTooManyRequestsGiveFiveRetriesThenAnError) {
  LogCapture logs("palvex_rpc_client::http_sender=debug");
  std::vector<Reply> script(6, Reply::too_many_requests("0"));
  auto node = start_node(script, Reply::fixed(200, kOk));
  auto sender = HttpSender::new_with_timeout(node->url() + "?api-key=secret", std::chrono::seconds(5)).value();
  std::vector<TransportRetry> seen;
  sender->observe_retries([&seen](const TransportRetry& retry) { seen.push_back(retry); });
  const auto result = call(*sender);
  // The caller sees each retry before its pause, numbered within the call, in the error's words.
  ASSERT_EQ(seen.size(), 5u);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].retry, i + 1);
    EXPECT_EQ(seen[i].pause, std::chrono::milliseconds(0));
    EXPECT_EQ(seen[i].cause, "HTTP status client error (429) for url (" + node->url() + "?api-key=***)");
  }
  EXPECT_EQ(sender->get_transport_stats().retries, 5u);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind().tag(), ErrorKind::Tag::Http);
  EXPECT_EQ(result.error().kind().http_status(), 429);
  EXPECT_FALSE(result.error().request().has_value());
  EXPECT_THAT(result.error().to_string(), Not(HasSubstr("secret")));
  EXPECT_EQ(node->request_count(), 6u);
  const auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 5u);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_THAT(lines[i], HasSubstr("DEBUG palvex_rpc_client::http_sender: Too many requests: server responded with "));
    EXPECT_THAT(lines[i], HasSubstr(", " + std::to_string(4 - i) + " retries left, pausing for 0ns"));
    EXPECT_THAT(lines[i], HasSubstr("status: 429"));
    EXPECT_THAT(lines[i], Not(HasSubstr("secret")));
  }
}

TEST(HttpSenderTest, DebugLinesShowTheNodesHeadersEscapedAndTheUrlRedacted) {
  LogCapture logs("palvex_rpc_client::http_sender=debug");
  auto node = start_node({Reply::too_many_requests("0").with_header("x-note", "\x1b]0;owned\x07\x1b[2J")},
                         Reply::fixed(200, kOk));
  auto sender = HttpSender::new_with_timeout(node->url() + "v2/secret-key", std::chrono::seconds(5)).value();
  ASSERT_EQ(call(*sender), boost::json::value(5));
  const auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr(R"("x-note": "\u{1b}]0;owned\u{7}\u{1b}[2J")"));
  EXPECT_THAT(lines[0], Not(HasSubstr("\x1b")));
  EXPECT_THAT(lines[0], HasSubstr("url: \"" + node->url() + "***/***\""));
  EXPECT_THAT(lines[0], Not(HasSubstr("secret-key")));
}

// A provider's words about a request it refused may quote the key in its path and query, and the
// Basic credentials libcurl made of the user info: none of it comes out of the transport, in
// whatever part of the reply it stood.
TEST(HttpSenderTest, TheNodesWordsNeverCarryTheUrlsSecrets) {
  const std::string basic = "YWxpY2U6UzNjcjN0UGFzcw==";  // alice:S3cr3tPass
  const std::string quoted = "in /v2/KEYABC123?api-key=KEYABC123 (auth Basic " + basic + ", alice:S3cr3tPass)";
  LogCapture logs("palvex_rpc_client::http_sender=debug");
  auto node =
      start_node({Reply::too_many_requests("0").with_header("x-reason", "throttled " + quoted),
                  Reply::fixed(200, R"({"jsonrpc":"2.0","id":0,"error":{"code":-32001,"message":"invalid api key )" +
                                        quoted + R"(","data":{"hint":")" + quoted + R"("}}})"),
                  Reply::fixed(200, R"({"jsonrpc":"2.0","id":1,"error":{"message":"no code )" + quoted + R"("}})"),
                  Reply::fixed(500, "upstream refused " + quoted)},
                 Reply::fixed(200, kOk));
  const auto url = fmt::format("http://alice:S3cr3tPass@127.0.0.1:{}/v2/KEYABC123?api-key=KEYABC123", node->port());
  auto sender = HttpSender::new_with_timeout(url, std::chrono::seconds(5)).value();
  std::vector<std::string> texts;
  for (int i = 0; i < 3; ++i) {
    const auto failed = call(*sender);
    ASSERT_FALSE(failed.has_value()) << i;
    texts.push_back(failed.error().to_string());
    texts.push_back(failed.error().debug_string());
    texts.push_back(failed.error().kind().status_body());
  }
  EXPECT_EQ(texts[0],
            "RPC response error -32001: invalid api key in /***/***?api-key=*** (auth Basic ***==, ***:***); ");
  EXPECT_THAT(texts[3], ::testing::StartsWith("RPC request error: Failed to deserialize RPC error response: "));
  EXPECT_EQ(texts[8], "upstream refused in /***/***?api-key=*** (auth Basic ***==, ***:***)");
  const auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 1u);
  texts.insert(texts.end(), lines.begin(), lines.end());
  for (const auto& text : texts) {
    for (const auto& secret : {std::string("KEYABC123"), std::string("S3cr3tPass"), std::string("alice"),
                               basic.substr(0, basic.size() - 2)}) {
      EXPECT_THAT(text, Not(HasSubstr(secret))) << text;
    }
  }
  // The node got the request as written: only its words are scrubbed.
  EXPECT_EQ(node->requests()[0].target, "/v2/KEYABC123?api-key=KEYABC123");
  EXPECT_EQ(node->requests()[0].header("authorization"), "Basic " + basic);
}

TEST(HttpSenderTest, CountersAfterTwoDefaultPauses) {
  auto node = start_node({Reply::too_many_requests(), Reply::too_many_requests()}, Reply::fixed(200, kOk));
  auto sender = HttpSender::new_with_timeout(node->url(), std::chrono::seconds(5)).value();
  ASSERT_EQ(call(*sender), boost::json::value(5));
  const auto stats = sender->get_transport_stats();
  EXPECT_EQ(stats.send_count, 1u);
  EXPECT_EQ(stats.retries, 2u);
  EXPECT_EQ(stats.pause_time, std::chrono::seconds(1));
  EXPECT_GE(stats.send_time, std::chrono::seconds(1));
}

TEST(HttpSenderTest, ReplyOutcomes) {
  struct Case {
    const char* name;
    Reply reply;
    std::optional<boost::json::value> result;
    std::optional<ErrorKind::Tag> error;
    const char* text = "";
  };
  const Case cases[] = {
      {"only jsonrpc and id gives null", Reply::fixed(200, R"({"jsonrpc":"2.0","id":0})"), boost::json::value(nullptr),
       std::nullopt},
      {"a null reply gives null", Reply::fixed(200, "null"), boost::json::value(nullptr), std::nullopt},
      {"error that is not an object is ignored", Reply::fixed(200, R"({"error":"x","result":5})"),
       boost::json::value(5), std::nullopt},
      {"trailing whitespace is fine", Reply::fixed(200, "{\"result\":[1]}\n \t"), boost::json::parse("[1]"),
       std::nullopt},
      {"gzip-free body with nested result", Reply::fixed(200, R"({"result":{"a":[{"b":null}]},"id":0})"),
       boost::json::parse(R"({"a":[{"b":null}]})"), std::nullopt},
      {"trailing text", Reply::fixed(200, R"({"result":5} x)"), std::nullopt, ErrorKind::Tag::Http,
       "error decoding response body"},
      {"not JSON", Reply::fixed(200, "<html>"), std::nullopt, ErrorKind::Tag::Http, "error decoding response body"},
      {"empty body", Reply::fixed(200, ""), std::nullopt, ErrorKind::Tag::Http, "error decoding response body"},
      {"cut off mid-body",
       Reply::fixed(200, R"({"jsonrpc":"2.0","result":[1,2,3,4,5,6,7,8],"id":0})").cut_off_after(20), std::nullopt,
       ErrorKind::Tag::Http, ""},
      {"500 with a JSON-RPC error body is a status error",
       Reply::fixed(500, R"({"jsonrpc":"2.0","error":{"code":-32005,"message":"unhealthy"},"id":0})"), std::nullopt,
       ErrorKind::Tag::Http, "HTTP status server error (500)"},
      {"404", Reply::fixed(404, "nope"), std::nullopt, ErrorKind::Tag::Http, "HTTP status client error (404)"},
      {"node unhealthy",
       Reply::fixed(200, R"({"error":{"code":-32005,"message":"Node is behind","data":{"numSlotsBehind":42}},"id":0})"),
       std::nullopt, ErrorKind::Tag::RpcError, "RPC response error -32005: Node is behind; "},
      {"missing code", Reply::fixed(200, R"({"error":{"message":"m"},"id":0})"), std::nullopt, ErrorKind::Tag::RpcError,
       R"(RPC request error: Failed to deserialize RPC error response: {"message":"m"} [)"},
      {"preflight failure with logs",
       Reply::fixed(200, R"({"error":{"code":-32002,"message":"sim failed","data":{"logs":["a","b"]}},"result":1})"),
       std::nullopt, ErrorKind::Tag::RpcError, "RPC response error -32002: sim failed; 2 log messages:\n  a\n  b\n"},
      {"escape sequences in the message are shown escaped",
       Reply::fixed(200, R"({"error":{"code":1,"message":"\u001b[2J\u001b]0;x\u0007"},"id":0})"), std::nullopt,
       ErrorKind::Tag::RpcError, "RPC response error 1: \\u{1b}[2J\\u{1b}]0;x\\u{7}; "},
      {"an error object beyond what is kept of one",
       Reply::fixed(200,
                    R"({"error":{"code":1,"message":"m","data":")" + std::string(300 << 10, 'x') + R"("},"id":0})"),
       std::nullopt, ErrorKind::Tag::Http, "error decoding response body: JSON value larger than 256 KiB"},
      {"a string beyond the longest account text",
       Reply::fixed(200, R"({"result":")" + std::string(json::kMaxStringBytes + 1, 'A') + R"(","id":0})"), std::nullopt,
       ErrorKind::Tag::Http, "error decoding response body: a string or key longer than 14155776 bytes"},
  };
  for (const auto& c : cases) {
    auto node = start_node({}, c.reply);
    auto sender = HttpSender::new_with_timeout(node->url(), std::chrono::seconds(5)).value();
    const auto result = call(*sender);
    if (c.result) {
      ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().to_string();
      EXPECT_EQ(*result, *c.result) << c.name;
    } else {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error().kind().tag(), *c.error) << c.name << ": " << result.error().to_string();
      EXPECT_THAT(result.error().to_string(), HasSubstr(c.text)) << c.name;
    }
  }
}

TEST(HttpSenderTest, NodeUnhealthyCarriesTheSlotsBehind) {
  auto node = start_node(
      {}, Reply::fixed(200, R"({"error":{"code":-32005,"message":"m","data":{"numSlotsBehind":42}},"id":0})"));
  auto sender = HttpSender::new_with_timeout(node->url(), std::chrono::seconds(5)).value();
  const auto result = call(*sender);
  ASSERT_FALSE(result.has_value());
  const auto* rpc_error = result.error().kind().rpc_error();
  ASSERT_NE(rpc_error, nullptr);
  const auto* response = std::get_if<RpcError::RpcResponseError>(&rpc_error->value);
  ASSERT_NE(response, nullptr);
  EXPECT_EQ(response->code, -32005);
  const auto* unhealthy = std::get_if<RpcResponseErrorData::NodeUnhealthy>(&response->data.value);
  ASSERT_NE(unhealthy, nullptr);
  EXPECT_EQ(unhealthy->num_slots_behind, 42u);
}

TEST(HttpSenderTest, ConnectionFailureHidesCredentials) {
  auto sender = HttpSender::new_with_timeout("http://user:hunter2@127.0.0.1:1/v2/key-in-path?api-key=secret",
                                             std::chrono::seconds(5))
                    .value();
  const auto result = call(*sender);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind().tag(), ErrorKind::Tag::Http);
  EXPECT_THAT(result.error().to_string(),
              HasSubstr("error sending request for url (http://***@127.0.0.1:1/***/***?api-key=***): "));
  EXPECT_THAT(result.error().to_string(), Not(HasSubstr("key-in-path")));
  EXPECT_THAT(result.error().to_string(), Not(HasSubstr("hunter2")));
  EXPECT_THAT(result.error().to_string(), Not(HasSubstr("secret")));
  EXPECT_EQ(sender->get_transport_stats().send_count, 1u);
}

// Sets an environment variable while it lives (nothing: unsets it), and puts back what was there.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedVariable() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A proxy in front of an https node that restarts resets its connections, or closes them, in the
// middle of their TLS handshake: the connection was lost, which another attempt may well not
// meet, as over http. What the server's TLS says itself (a certificate the trust does not hold)
// stays final.
TEST(HttpSenderTest, AHandshakeBrokenOffIsALostConnectionAndABadCertificateIsNot) {
  const auto pki = ds::testing::TestPki::create(::testing::TempDir() + "/http-sender-tls-pki");
  auto node = start_node({}, Reply::fixed(200, kOk));
  ds::testing::TlsFront front(pki.cert_file, pki.key_file, node->port());
  const std::string url = fmt::format("https://127.0.0.1:{}/", front.port());
  const ScopedVariable no_dir("SSL_CERT_DIR", nullptr);
  const ScopedVariable no_bundle("CURL_CA_BUNDLE", nullptr);
  {
    const ScopedVariable trust("SSL_CERT_FILE", pki.ca_file.c_str());
    for (const auto fault : {ds::testing::HandshakeFault::Reset, ds::testing::HandshakeFault::Close}) {
      SCOPED_TRACE(fault == ds::testing::HandshakeFault::Reset ? "reset" : "closed");
      // A sender of its own: its first call makes a new connection.
      auto sender = HttpSender::new_with_timeout(url, std::chrono::seconds(5)).value();
      front.fail_handshakes(1, fault);
      const auto broken = call(*sender);
      ASSERT_FALSE(broken.has_value());
      EXPECT_EQ(broken.error().kind().http_failure(), HttpFailure::Connection) << broken.error().to_string();
      EXPECT_TRUE(is_transient(broken.error())) << broken.error().to_string();
      EXPECT_THAT(broken.error().to_string(), HasSubstr("error sending request for url (" + url + "): "));
      EXPECT_EQ(call(*sender), boost::json::value(5));
    }
    EXPECT_EQ(front.broken_off(), 2u);
  }
  const auto other = ds::testing::TestPki::create(::testing::TempDir() + "/http-sender-other-pki", "another CA");
  const ScopedVariable other_trust("SSL_CERT_FILE", other.ca_file.c_str());
  auto untrusting = HttpSender::new_with_timeout(url, std::chrono::seconds(5)).value();
  const auto refused = call(*untrusting);
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().to_string(), HasSubstr("SSL certificate problem"));
  EXPECT_FALSE(is_transient(refused.error())) << refused.error().to_string();
}

TEST(HttpSenderTest, MalformedUrlIsAnHttpError) {
  auto sender = HttpSender::new_with_timeout("not a url", std::chrono::seconds(5)).value();
  const auto result = call(*sender);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind().tag(), ErrorKind::Tag::Http);
}

TEST(HttpSenderTest, TimeLimitCoversOneAttempt) {
  auto node = start_node({}, Reply::fixed(200, kOk).delayed(std::chrono::milliseconds(2000)));
  auto sender = HttpSender::new_with_timeout(node->url(), std::chrono::milliseconds(300)).value();
  const auto result = call(*sender);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind().tag(), ErrorKind::Tag::Http);
}

// A result reader that takes `per_event` for every event, or throws what `fail` throws.
class BusyResult final : public ResultReader {
 public:
  std::chrono::milliseconds per_event{0};
  std::function<void()> fail;

  json::Status on_event(const json::Event&, std::string&) override {
    if (fail) fail();
    std::this_thread::sleep_for(per_event);
    return json::Status::More;
  }
};

// A reply of 4,000 strings of 1 KiB: it arrives at once and takes 4 s to read at 1 ms a string.
std::string many_strings() {
  std::string body = R"({"result":[)";
  for (int i = 0; i < 4000; ++i) body += (i ? ",\"" : "\"") + std::string(1024, 'x') + "\"";
  return body + "]}";
}

TEST(HttpSenderTest, TimeLimitHoldsWhileTheReplyIsRead) {
  auto node = start_node({}, Reply::fixed(200, many_strings()));
  auto sender = HttpSender::new_with_timeout(node->url(), std::chrono::milliseconds(500)).value();
  BusyResult result;
  result.per_event = std::chrono::milliseconds(1);
  const auto started = std::chrono::steady_clock::now();
  const auto sent = run_task(sender->send_streaming(RpcMethod::GetHealth, boost::json::array{}, result));
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().kind().tag(), ErrorKind::Tag::Http);
  EXPECT_THAT(sent.error().to_string(),
              HasSubstr("error sending request for url (" + node->url() + "): Operation timed out after "));
  EXPECT_LT(took, std::chrono::milliseconds(1500));
}

TEST(HttpSenderTest, AnExceptionWhileReadingEndsTheCallAsAnError) {
  struct Case {
    const char* name;
    std::function<void()> fail;
    const char* text;
  };
  const Case cases[] = {
      {"out of memory", [] { throw std::bad_alloc(); }, "error decoding response body: out of memory"},
      {"another exception", [] { throw std::length_error("basic_string::_M_create\x1b"); },
       "error decoding response body: basic_string::_M_create\\u{1b}"},
  };
  for (const auto& c : cases) {
    auto node = start_node({}, Reply::fixed(200, kOk));
    auto sender = HttpSender::new_with_timeout(node->url(), std::chrono::seconds(5)).value();
    BusyResult result;
    result.fail = c.fail;
    const auto sent = run_task(sender->send_streaming(RpcMethod::GetHealth, boost::json::array{}, result));
    ASSERT_FALSE(sent.has_value()) << c.name;
    EXPECT_EQ(sent.error().kind().tag(), ErrorKind::Tag::Http) << c.name;
    EXPECT_EQ(sent.error().to_string(), c.text) << c.name;
  }
}

TEST(HttpSenderTest, AbandonedCallIsCounted) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto node = start_node({}, Reply::fixed(200, kOk).delayed(std::chrono::milliseconds(3000)));
  auto sender = HttpSender::new_with_timeout(node->url(), std::chrono::seconds(10)).value();
  const auto started = std::chrono::steady_clock::now();
  const bool timer_won = run_task([&]() -> asio::awaitable<bool> {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
    auto winner = co_await (sender->send(RpcMethod::GetHealth, nullptr) || timer.async_wait(asio::use_awaitable));
    co_return winner.index() == 1;
  }());
  EXPECT_TRUE(timer_won);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2500));
  EXPECT_EQ(sender->get_transport_stats().send_count, 1u);
}

TEST(HttpSenderTest, GzipRepliesAreDecompressed) {
  NodeDoubleConfig config;
  config.gzip = true;
  config.reply = Reply::fixed(200, kOk);
  auto node = NodeDouble::start(std::move(config));
  ASSERT_TRUE(node.has_value());
  auto sender = HttpSender::new_with_timeout((*node)->url(), std::chrono::seconds(5)).value();
  EXPECT_EQ(call(*sender), boost::json::value(5));
}

}  // namespace
}  // namespace ds::rpc
