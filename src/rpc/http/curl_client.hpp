#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "rpc/errors/client_error.hpp"

namespace ds::rpc {

/// Receives the body of a 2xx reply chunk by chunk, already decompressed, on the transfer's thread.
class BodySink {
 public:
  virtual ~BodySink() = default;
  /// Returns false to stop the transfer (the body is of no further use).
  virtual bool on_body(std::string_view chunk) = 0;
};

/// The status line and headers of the final response of one exchange.
struct HttpResponseHead {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;

  /// The first header of that name (case-insensitive), if any.
  [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const;
};

/// The outcome of one POST.
struct HttpAttempt {
  HttpResponseHead head;
  /// Why the exchange failed (connection, TLS, time limit, unreadable body); empty on success.
  std::optional<std::string> error;
  /// What caused `error`, as far as libcurl tells.
  HttpFailure failure = HttpFailure::Other;
  /// For a status outside 2xx: the start of its body (at most kMaxKeptErrorBody bytes).
  std::string error_body;
  /// The sink asked to stop; `error` is not set for that.
  bool stopped_by_sink = false;
};

/// The HTTP client shared by every call of a sender: libcurl with a shared connection cache, the
/// default headers, the accepted encodings and the time limit of one exchange.
class CurlClient {
 public:
  ~CurlClient();
  CurlClient(const CurlClient&) = delete;
  CurlClient& operator=(const CurlClient&) = delete;

  /// Builds the client; fails with libcurl's message when it cannot be initialised. The trust that
  /// https nodes are verified against (chain and host name, always) is read from the environment
  /// here: the CA file SSL_CERT_FILE, else CURL_CA_BUNDLE, and the hashed CA directories
  /// SSL_CERT_DIR, which add to the file named, or to libcurl's own file when none is; a file
  /// named alone is the whole trust. With none of them set, the system store. What they name is
  /// read here, once, as files of certificates only; fails as append_trust_file and
  /// append_trust_directories do (common/trust_file.hpp), with words naming the variable.
  [[nodiscard]] static Result<std::shared_ptr<CurlClient>> create(std::chrono::milliseconds timeout,
                                                                  std::vector<std::string> default_headers);

  /// One blocking POST of `body` to `url` with content-type application/json. For a 2xx status the
  /// body goes to `sink`; for any other status only its first kMaxKeptErrorBody bytes are read, into
  /// HttpAttempt::error_body. `cancelled` is polled during the
  /// transfer and stops it when set. When given, the bytes received (as they came over
  /// the wire) are added to `downloaded` as they arrive. Only http and https URLs are taken, also when redirected: a
  /// URL with any other scheme, or none, fails at once, before any connection, with words that name what it has and
  /// what it needs. Proxy settings from the environment that a message quotes are shown as redact_url shows them. The
  /// time limit also covers the sink's reading of the body: past it, the attempt fails as libcurl's own time-outs do.
  /// An exception thrown while the reply is taken in (out of memory, say) ends the attempt as an error; none leaves
  /// this function.
  HttpAttempt post(const std::string& url, std::string_view body, BodySink& sink, const std::atomic<bool>& cancelled,
                   std::atomic<std::uint64_t>* downloaded = nullptr) const;

 private:
  struct Impl;
  explicit CurlClient(std::unique_ptr<Impl> impl);
  HttpAttempt perform(const std::string& url, std::string_view body, BodySink& sink, const std::atomic<bool>& cancelled,
                      std::atomic<std::uint64_t>* downloaded) const;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ds::rpc
