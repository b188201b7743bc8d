/*
 * Sends JSON-RPC calls over HTTP POST and turns what comes back into a value, streamed events or a
 * classified error. Both public send methods run send_reading, which builds the body once and
 * loops over attempts. Each attempt takes a rate permit when a limit is set, runs the blocking
 * transfer on a thread of its own and feeds a 2xx body into a ReplyParser while it arrives. A 429
 * leads to a timed pause and another attempt until the retries are used up; other outcomes end the
 * call. Calls on one sender share its request counter, its rate limit and the statistics behind
 * stats_lock_.
 */
#include "rpc/http/http_sender.hpp"

#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/serialize.hpp>

#include "common/error.hpp"
#include "common/logging.hpp"
#include "common/text.hpp"
#include "rpc/errors/rpc_error.hpp"
#include "rpc/http/reply_reader.hpp"
#include "rpc/http/url_redaction.hpp"

namespace ds::rpc {
namespace asio = boost::asio;

// Adds one ended call to the sender's counters when it is destroyed, on every way out of `send`.
class StatsUpdater {
 public:
  explicit StatsUpdater(HttpSender& sender) : sender_(sender), started_at_(std::chrono::steady_clock::now()) {}
  StatsUpdater(const StatsUpdater&) = delete;
  StatsUpdater& operator=(const StatsUpdater&) = delete;
  // The time added to send_time runs from construction to here, so it contains the 429 pauses and
  // the waits for a rate permit as well as the transfers. The lock is exclusive because the four
  // counters belong together: get_transport_stats reads them under a shared lock and must not see
  // half an update.
  ~StatsUpdater() {
    const auto elapsed = std::chrono::steady_clock::now() - started_at_;
    std::unique_lock lock(sender_.stats_lock_);
    sender_.stats_.send_count += 1;
    sender_.stats_.send_time += std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed);
    sender_.stats_.pause_time += paused_for;
    sender_.stats_.retries += retries;
  }
  std::chrono::nanoseconds paused_for{0};
  std::size_t retries = 0;

 private:
  HttpSender& sender_;
  std::chrono::steady_clock::time_point started_at_;
};

namespace {

// Builds a DOM of the "result" member for the generic `send`.
class ValueResultReader final : public ResultReader {
 public:
  json::Status on_event(const json::Event& event, std::string& error) override {
    return reader_.on_event(event, error);
  }
  boost::json::value take() { return reader_.take(); }

 private:
  json::ValueReader reader_;
};

// Feeds the body of one attempt into the reply parser, on the transfer's thread.
class ParserSink final : public BodySink {
 public:
  ParserSink(ResultReader& result, Envelope envelope) : parser_(result, envelope) {}
  // A parse failure makes this false, which stops the transfer. The failure itself stays in the
  // parser, and finish() returns it again once the attempt has ended.
  bool on_body(std::string_view chunk) override { return parser_.write(chunk).has_value(); }
  ReplyParser& parser() { return parser_; }

 private:
  ReplyParser parser_;
};

// Shared by the cancellation handler, which sets the flag on the caller's side, and the transfer
// thread, which reads it. Both hold it by shared_ptr, so neither depends on the other still being
// there.
struct TransferState {
  std::atomic<bool> cancelled{false};
};

// Runs one blocking POST on its own thread and resumes the caller on its executor. Cancelling the
// awaiting operation stops the transfer at libcurl's next progress check.
asio::awaitable<HttpAttempt> post_off_loop(std::shared_ptr<CurlClient> client, const std::string& url,
                                           const std::string& body, BodySink& sink,
                                           std::atomic<std::uint64_t>* downloaded) {
  auto executor = co_await asio::this_coro::executor;
  auto state = std::make_shared<TransferState>();
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(HttpAttempt)>(
      [&](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
          slot.assign([state](asio::cancellation_type) { state->cancelled.store(true); });
        }
        // Keeps the executor's context from running out of work while the only thing pending is
        // the transfer on the other thread.
        auto work = asio::make_work_guard(executor);
        // url, body and sink are captured by reference, so the caller must keep them alive until
        // it is resumed. send_reading does so because they are its own locals or members and it
        // stays suspended until the handler runs, after the transfer. The client is held by value.
        std::thread([handler = std::move(handler), work = std::move(work), client, &url, &body, &sink, state,
                     downloaded]() mutable {
          HttpAttempt attempt = client->post(url, body, sink, state->cancelled, downloaded);
          // A cancelled transfer may also end without an error, for instance when the reply was
          // complete just before the flag was seen. It is still reported as abandoned, and an
          // error that is already set keeps its own cause.
          if (state->cancelled.load() && !attempt.error) {
            attempt.error = "the call was abandoned";
            attempt.failure = HttpFailure::Abandoned;
          }
          auto ex = work.get_executor();
          // The handler resumes the coroutine, so it is posted to the caller's executor and not
          // called on this thread.
          asio::post(ex, [handler = std::move(handler), attempt = std::move(attempt)]() mutable {
            std::move(handler)(std::move(attempt));
          });
        }).detach();
      },
      asio::use_awaitable);
}

// Rewrites every string value within `value` with `scrub`. Member names are the reply's layout
// ("code", "message"), which a URL's path may share, and stay as they are.
template <class Scrub>
void scrub_strings(boost::json::value& value, const Scrub& scrub) {
  // Works in place and recursively; numbers, booleans and null match no branch and stay unchanged.
  if (auto* text = value.if_string()) {
    *text = scrub(*text);
  } else if (auto* array = value.if_array()) {
    for (auto& element : *array) scrub_strings(element, scrub);
  } else if (auto* object = value.if_object()) {
    for (auto& member : *object) scrub_strings(member.value(), scrub);
  }
}

// Names and values of headers pass through printable, and the URL through redact_url. Header
// values may still quote secrets of the URL, so the caller scrubs the whole text before logging
// it.
std::string response_debug(const std::string& url, const HttpResponseHead& head) {
  std::string headers;
  for (const auto& [name, value] : head.headers) {
    if (!headers.empty()) headers += ", ";
    headers += fmt::format("\"{}\": \"{}\"", printable(name), printable(value));
  }
  return fmt::format("Response {{ url: \"{}\", status: {}, headers: {{{}}} }}", redact_url(url), head.status, headers);
}

// For example, 503 gives "server error", 404 "client error" and 302 "unexpected status"; the
// number follows in parentheses.
std::string status_error_text(const std::string& url, long status) {
  const char* family = status >= 500 ? "server error" : status >= 400 ? "client error" : "unexpected status";
  return fmt::format("HTTP status {} ({}) for url ({})", family, status, redact_url(url));
}

}  // namespace

// A header of "3" gives 3000 ms and "0" gives no pause at all; only a missing or unreadable header
// gives the default.
std::chrono::milliseconds retry_pause(std::optional<std::string_view> retry_after) {
  constexpr std::chrono::milliseconds kDefault{500};
  const auto seconds = parse_retry_after(retry_after);
  return seconds ? std::chrono::milliseconds(*seconds) : kDefault;
}

std::optional<std::chrono::seconds> parse_retry_after(std::optional<std::string_view> header) {
  if (!header) return std::nullopt;
  std::string_view digits = *header;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  // "+7" passes as 7, while "+", "++7", "-1", " 7" and a date are turned away here. After this
  // check the text is digits only, so a failed parse below can only mean overflow.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  // More digits than a number holds is a long pause all the same.
  const auto seconds = parse_unsigned_decimal(digits).value_or(UINT64_MAX);
  // The cap is applied while the number is still unsigned: UINT64_MAX does not fit the signed
  // count of std::chrono::seconds.
  return std::chrono::seconds(std::min<std::uint64_t>(seconds, kMaxRetryAfter.count()));
}

std::string duration_debug(std::chrono::milliseconds d) {
  // Tested first because 0 is also a multiple of 1000 and would come out as "0s". Otherwise 3000
  // gives "3s" and 1500 gives "1500ms".
  if (d.count() == 0) return "0ns";
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

std::vector<std::string> HttpSender::default_headers() {
  return {fmt::format("palvex-client: {}/{}", kClientTag, kClientVersion)};
}

Result<std::unique_ptr<HttpSender>> HttpSender::new_with_timeout(std::string url, std::chrono::milliseconds timeout) {
  auto client = CurlClient::create(timeout, default_headers());
  if (!client) return tl::unexpected(std::move(client.error()));
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<HttpSender>(new HttpSender(std::move(url), std::move(*client)));
}

// Returns a copy taken under the lock. A call still under way is not in it, since StatsUpdater
// adds a call only when it ends.
RpcTransportStats HttpSender::get_transport_stats() const {
  std::shared_lock lock(stats_lock_);
  return stats_;
}

asio::awaitable<Expected<boost::json::value, ClientError>> HttpSender::send(RpcRequest request,
                                                                            boost::json::value params) {
  ValueResultReader result;
  // Lenient reading gives the reader a Null for a reply without a result, so take() has a value to
  // return there too.
  auto sent = co_await send_reading(request, std::move(params), result, Envelope::Lenient);
  if (!sent) co_return tl::unexpected(std::move(sent.error()));
  co_return result.take();
}

asio::awaitable<Expected<void, ClientError>> HttpSender::send_streaming(RpcRequest request, boost::json::value params,
                                                                        ResultReader& result) {
  co_return co_await send_reading(request, std::move(params), result, Envelope::Strict);
}

asio::awaitable<Expected<void, ClientError>> HttpSender::send_reading(RpcRequest request, boost::json::value params,
                                                                      ResultReader& result, Envelope envelope) {
  StatsUpdater stats(*this);
  // Relaxed order is enough, as the counter only has to give each call a different number. Retries
  // of the call keep the same id.
  const std::uint64_t id = next_request_id_.fetch_add(1, std::memory_order_relaxed);
  // Built once: every attempt sends exactly this text.
  const std::string body = boost::json::serialize(build_request_json(request, id, std::move(params)));
  // Counts further attempts only: with 5 retries, a call makes at most 6 attempts.
  std::int32_t retries_left = static_cast<std::int32_t>(kTooManyRequestsRetries);

  while (true) {
    // Each attempt gets a fresh parser, but all share `result`. That works because only a 2xx body
    // reaches the sink and a 2xx status ends the call, so `result` has seen nothing when a retry
    // starts.
    ParserSink sink(result, envelope);
    std::shared_ptr<CurlClient> client = client_handle_;
    // The attempt holds its place in the rate until it has ended, reply read.
    std::optional<RequestRate::Permit> permit;
    if (rate_) {
      permit = co_await rate_->acquire();
      if (!permit)
        co_return tl::unexpected(ClientError(ErrorKind::http("the call was abandoned", HttpFailure::Abandoned)));
    }
    HttpAttempt attempt = co_await post_off_loop(client, url_, body, sink, downloaded_);
    // Given back before a 429 pause; otherwise the permit would stay taken until the end of this
    // loop pass.
    permit.reset();
    if (attempt.error) {
      co_return tl::unexpected(ClientError(ErrorKind::http(scrubbed(*attempt.error), attempt.failure)));
    }

    const long status = attempt.head.status;
    if (status >= 200 && status <= 299) {
      // Must come before finish(), which would report the taker's stop as a body that failed to
      // decode.
      if (sink.parser().reply().stopped()) {
        co_return tl::unexpected(
            ClientError(ErrorKind::http(std::string(json::kStoppedByTaker), HttpFailure::Stopped)));
      }
      // A body that stopped the transfer failed to parse: finish() fails with the same failure.
      if (auto read = sink.parser().finish(); !read) {
        // A body that is valid as far as it goes but stops short was cut, not written wrong.
        const HttpFailure failure = sink.parser().ended_early() ? HttpFailure::CutShort : HttpFailure::Body;
        co_return tl::unexpected(
            ClientError(ErrorKind::http(scrubbed("error decoding response body: " + read.error().message()), failure)));
      }
      const auto& reply = sink.parser().reply();
      // An error object wins over whatever the result reader said. An "error" that is not an
      // object, such as null, is passed over here; strict reading has already refused it in
      // finish().
      if (reply.error_member() && reply.error_member()->is_object()) {
        // A copy, because the parser gives only const access and the strings are about to be
        // rewritten.
        auto error = *reply.error_member();
        scrub_strings(error, [this](std::string_view text) { return scrubbed(text); });
        co_return tl::unexpected(ClientError(ErrorKind::rpc_error(rpc_error_from_error_object(error.get_object()))));
      }
      if (reply.result_error()) {
        co_return tl::unexpected(ClientError(ErrorKind::json_decode(scrubbed(*reply.result_error()))));
      }
      co_return Expected<void, ClientError>{};
    }

    if (status == 429 && retries_left > 0) {
      const auto pause = retry_pause(attempt.head.header("retry-after"));
      --retries_left;
      log::logger(kHttpSenderLogTarget)
          ->debug("Too many requests: server responded with {}, {} retries left, pausing for {}",
                  scrubbed(response_debug(url_, attempt.head)), retries_left, duration_debug(pause));
      if (on_retry_) {
        // retries_left is already lowered, so the first retry gives 5 - 4 = 1 and the last 5 - 0 =
        // 5.
        const auto retry = kTooManyRequestsRetries - static_cast<std::uint32_t>(retries_left);
        on_retry_(TransportRetry{status_error_text(url_, status), pause, retry});
      }
      asio::steady_timer timer(co_await asio::this_coro::executor, pause);
      // as_tuple delivers a cancelled wait as an error code instead of an exception. The call then
      // ends before the two lines that count the pause and the retry, so only completed pauses
      // enter the statistics.
      const auto [waited] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      if (waited)
        co_return tl::unexpected(ClientError(ErrorKind::http("the call was abandoned", HttpFailure::Abandoned)));
      stats.paused_for += pause;
      ++stats.retries;
      continue;
    }
    // Reached by a 429 with no retries left and by every other status outside 2xx. The status is
    // clamped to fit 16 bits, and the retry-after value is passed on without the 500 ms default,
    // so the caller can tell that none was given.
    co_return tl::unexpected(ClientError(
        ErrorKind::http(status_error_text(url_, status), static_cast<std::uint16_t>(std::clamp(status, 0L, 65535L)))
            .with_status_reply(parse_retry_after(attempt.head.header("retry-after")), scrubbed(attempt.error_body))));
  }
}

}  // namespace ds::rpc
