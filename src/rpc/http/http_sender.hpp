#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>

#include "rpc/errors/failure_class.hpp"
#include "rpc/http/curl_client.hpp"
#include "rpc/http/request_rate.hpp"
#include "rpc/http/rpc_sender.hpp"
#include "rpc/http/url_redaction.hpp"

namespace ds::rpc {

/// The client's implementation tag and version, sent in the palvex-client header (default_headers).
inline constexpr std::string_view kClientTag = "dataservice";
inline constexpr std::string_view kClientVersion = "2.1.6";

/// A further attempt the transport makes on its own at a call answered with 429, as the caller
/// may show it.
struct TransportRetry {
  /// Why the attempt failed, in its error's words (the status, and the URL as messages show it).
  std::string cause;
  /// The pause before the next attempt.
  std::chrono::milliseconds pause{0};
  /// Which further attempt of this call it is: 1 for the first, at most kTooManyRequestsRetries.
  std::uint32_t retry = 0;
};
using RetryObserver = std::function<void(const TransportRetry&)>;

/// The HTTP transport: JSON-RPC over POST with libcurl, retrying on 429 Too Many Requests.
/// Each attempt's blocking transfer runs on a thread of its own and posts its result back to the
/// caller's executor; pauses are timers. Several calls may run at once on one sender.
class HttpSender final : public RpcSender {
 public:
  /// Builds the sender and its HTTP client; fails with CurlClient::create's failure when the HTTP
  /// client cannot be built. `timeout` limits each attempt.
  [[nodiscard]] static Result<std::unique_ptr<HttpSender>> new_with_timeout(std::string url,
                                                                            std::chrono::milliseconds timeout);

  /// Makes every later transfer add the bytes its reply brings to `downloaded` as they arrive (for
  /// a progress display and the run report). The counter must outlive the sender.
  void observe_downloads(std::atomic<std::uint64_t>* downloaded) noexcept { downloaded_ = downloaded; }
  /// Calls `observer` before each pause the transport takes after a 429, on the caller's
  /// executor, so that the caller can count it and show it as it shows its own retries.
  void observe_retries(RetryObserver observer) { on_retry_ = std::move(observer); }
  /// Lets at most `per_second` attempts start within any second, counted as RequestRate counts
  /// them (0: no limit); set before the first call.
  void limit_rate(std::uint32_t per_second) {
    rate_ = per_second > 0 ? std::make_unique<RequestRate>(per_second) : nullptr;
  }

  /// The header lines every request carries: the client's tag and version.
  static std::vector<std::string> default_headers();

  boost::asio::awaitable<Expected<boost::json::value, ClientError>> send(RpcRequest request,
                                                                         boost::json::value params) override;
  boost::asio::awaitable<Expected<void, ClientError>> send_streaming(RpcRequest request, boost::json::value params,
                                                                     ResultReader& result) override;
  [[nodiscard]] RpcTransportStats get_transport_stats() const override;
  [[nodiscard]] std::string url() const override { return url_; }

 private:
  HttpSender(std::string url, std::shared_ptr<CurlClient> client)
      : url_(std::move(url)), url_secrets_({url_}), client_handle_(std::move(client)) {}

  friend class StatsUpdater;

  boost::asio::awaitable<Expected<void, ClientError>> send_reading(RpcRequest request, boost::json::value params,
                                                                   ResultReader& result, Envelope envelope);

  // What the node sends back (its error objects, the bodies of bad statuses, its headers) may quote
  // the URL's secrets; every text of an error goes through this first.
  [[nodiscard]] std::string scrubbed(std::string_view text) const { return url_secrets_.hide_in(text); }

  std::string url_;
  UrlSecrets url_secrets_;
  std::shared_ptr<CurlClient> client_handle_;
  std::atomic<std::uint64_t> next_request_id_{0};
  std::atomic<std::uint64_t>* downloaded_ = nullptr;
  RetryObserver on_retry_;
  std::unique_ptr<RequestRate> rate_;
  mutable std::shared_mutex stats_lock_;
  RpcTransportStats stats_;
};

/// The further attempts the transport makes on its own at a call answered with 429.
inline constexpr std::uint32_t kTooManyRequestsRetries = 5;

/// The pause before retrying a 429 reply: the "retry-after" header's whole seconds when it is an
/// unsigned decimal (one optional "+"), at most kMaxRetryAfter, else 500 ms.
std::chrono::milliseconds retry_pause(std::optional<std::string_view> retry_after);

/// A Retry-After header in whole seconds (an unsigned decimal, one optional "+"), at most
/// kMaxRetryAfter (also when it has more digits than a number holds); nothing for a date or
/// anything else.
std::optional<std::chrono::seconds> parse_retry_after(std::optional<std::string_view> header);

/// A duration as diagnostics show it: "500ms", "3s", "0ns".
std::string duration_debug(std::chrono::milliseconds d);

}  // namespace ds::rpc
