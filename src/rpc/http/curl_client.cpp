#include "rpc/http/curl_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <new>

#include <fmt/format.h>

#include "common/c_handle.hpp"
#include "common/text.hpp"
#include "common/trust_file.hpp"
#include "rpc/http/url_redaction.hpp"

namespace ds::rpc {
namespace {

using EasyPtr = std::unique_ptr<CURL, CDeleter<&curl_easy_cleanup>>;
using SharePtr = std::unique_ptr<CURLSH, CDeleter<&curl_share_cleanup>>;
using SlistPtr = std::unique_ptr<curl_slist, CDeleter<&curl_slist_free_all>>;

using Clock = std::chrono::steady_clock;

// The sink reads a chunk this much at a time, looking at the clock in between.
constexpr std::size_t kSlice = std::size_t{64} << 10;

struct Transfer {
  BodySink* sink = nullptr;
  const std::atomic<bool>* cancelled = nullptr;
  std::atomic<std::uint64_t>* downloaded = nullptr;
  std::uint64_t counted = 0;  // of this transfer's bytes, those added to `downloaded`
  CURL* easy = nullptr;
  HttpResponseHead head;
  bool status_checked = false;
  bool non_success_status = false;
  std::string error_body;
  bool stopped_by_sink = false;
  // libcurl checks its time limit between callbacks only, so the body's reading looks at the
  // deadline itself: a reply whose reading takes too long fails as a slow one does.
  Clock::time_point started;
  Clock::time_point deadline;
  bool timed_out = false;
  // An exception thrown inside a callback, which must not cross libcurl's C frames.
  std::exception_ptr failure;
  bool failed_in_body = false;
};

bool past_deadline(Transfer& t) {
  if (Clock::now() <= t.deadline) return false;
  t.timed_out = true;
  return true;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  auto& t = *static_cast<Transfer*>(user);
  try {
    const std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
      t.head.headers.clear();  // a new response (after 100 Continue, say)
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
      t.head.headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
    }
    return size * count;
  } catch (...) {
    t.failure = std::current_exception();
    return 0;
  }
}

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  auto& t = *static_cast<Transfer*>(user);
  if (!t.status_checked) {
    long status = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    t.status_checked = true;
    t.non_success_status = status < 200 || status > 299;
  }
  try {
    // Outside 2xx only the start of the body is kept, for the node's words; the rest is not read.
    if (t.non_success_status) {
      const std::string_view chunk(data, size * count);
      const std::size_t room = kMaxKeptErrorBody - t.error_body.size();
      t.error_body.append(chunk.substr(0, room));
      return chunk.size() <= room ? chunk.size() : 0;
    }
    for (std::string_view rest(data, size * count); !rest.empty();) {
      if (past_deadline(t)) return 0;
      const std::string_view slice = rest.substr(0, kSlice);
      if (!t.sink->on_body(slice)) {
        t.stopped_by_sink = true;
        return 0;
      }
      rest.remove_prefix(slice.size());
    }
    return past_deadline(t) ? 0 : size * count;
  } catch (...) {
    t.failure = std::current_exception();
    t.failed_in_body = true;
    return 0;
  }
}

int on_progress(void* user, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  // The counter adds up every transfer (the pages of a paged query, the attempts of a retried one).
  if (t.downloaded != nullptr && downloaded > 0 && static_cast<std::uint64_t>(downloaded) > t.counted) {
    t.downloaded->fetch_add(static_cast<std::uint64_t>(downloaded) - t.counted, std::memory_order_relaxed);
    t.counted = static_cast<std::uint64_t>(downloaded);
  }
  return t.cancelled->load(std::memory_order_relaxed) ? 1 : 0;
}

// A TLS handshake the other side broke off without a word of TLS: reset, or closed before its
// first answer, as a proxy or load balancer in front of the node does when it restarts. The
// connection was lost like any other; what the server's TLS itself says (an alert, a certificate
// that does not verify, no protocol in common) stays final.
bool handshake_broken_off(long os_errno, std::string_view text) {
  if (os_errno == ECONNRESET || os_errno == ECONNABORTED || os_errno == EPIPE) return true;
  // OpenSSL's words for a connection that ended under it: SSL_ERROR_SYSCALL with no error queued
  // (an end of file, or a reset when libcurl does not keep the errno), or its end-of-file reason.
  for (const std::string_view words :
       {"SSL_ERROR_SYSCALL", "unexpected eof while reading", "Connection reset by peer"}) {
    if (text.find(words) != std::string_view::npos) return true;
  }
  return false;
}

// What a failed transfer's code says of its cause: the codes of a connection that could not be made
// or broke, of the time limit and of a body cut short. Anything else (a bad URL, TLS, our side) is
// not helped by trying again.
HttpFailure failure_of(CURLcode rc, long os_errno, std::string_view text) {
  constexpr std::array kConnection = {CURLE_COULDNT_RESOLVE_PROXY,
                                      CURLE_COULDNT_RESOLVE_HOST,
                                      CURLE_COULDNT_CONNECT,
                                      CURLE_SEND_ERROR,
                                      CURLE_RECV_ERROR,
                                      CURLE_GOT_NOTHING,
                                      CURLE_HTTP2,
                                      CURLE_HTTP2_STREAM};
  if (std::find(kConnection.begin(), kConnection.end(), rc) != kConnection.end()) return HttpFailure::Connection;
  if (rc == CURLE_SSL_CONNECT_ERROR && handshake_broken_off(os_errno, text)) return HttpFailure::Connection;
  if (rc == CURLE_OPERATION_TIMEDOUT) return HttpFailure::TimedOut;
  if (rc == CURLE_PARTIAL_FILE) return HttpFailure::CutShort;
  if (rc == CURLE_ABORTED_BY_CALLBACK) return HttpFailure::Abandoned;
  return HttpFailure::Other;
}

// What an exception caught in a callback is reported as.
std::string exception_text(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::bad_alloc&) {
    return "out of memory";
  } catch (const std::exception& e) {
    return printable(e.what());
  } catch (...) {
    return "unknown exception";
  }
}

const char* non_empty_env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

// The CA file libcurl uses when it is told none (its build's bundle), if it has one.
std::optional<std::string> default_ca_file() {
  const EasyPtr easy(curl_easy_init());
  char* path = nullptr;
  if (!easy || curl_easy_getinfo(easy.get(), CURLINFO_CAINFO, &path) != CURLE_OK || path == nullptr) {
    return std::nullopt;
  }
  return std::string(path);
}

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

struct CurlClient::Impl {
  std::chrono::milliseconds timeout;
  SlistPtr headers;
  // The certificates of the trust the operator named (see create), read once and handed to
  // libcurl as they are; libcurl's defaults, the system store, otherwise.
  std::optional<std::string> trust;
  // The proxy settings libcurl may take from the environment: its messages quote them as given.
  std::vector<std::string> proxies;
  // One lock per kind of data the share handle guards. Declared before `share`: members are
  // destroyed in reverse order, and curl_share_cleanup still takes these locks.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  SharePtr share;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->locks[static_cast<std::size_t>(data)].unlock();
  }

  // Sets up one transfer; the words of what libcurl would not take, if anything.
  [[nodiscard]] std::optional<std::string> set_options(CURL* h, const std::string& url, std::string_view body,
                                                       Transfer& transfer, char* error_text) const;
  [[nodiscard]] std::string failure_detail(CURL* h, CURLcode rc, const Transfer& transfer,
                                           const char* error_text) const;
};

namespace {

// Why `url` is not one the node client takes, when it is not: libcurl would take a URL without a
// scheme for http, and refuse another scheme in words that read like a broken build.
std::optional<std::string> scheme_refusal(const std::string& url) {
  const auto scheme = url_scheme(url);
  if (scheme && (iequals(*scheme, "http") || iequals(*scheme, "https"))) return std::nullopt;
  constexpr std::string_view kNeeded = "the node URL must start with http:// or https://";
  if (scheme) return fmt::format("{}, not {}:// ({})", kNeeded, *scheme, redact_url(url));
  if (url.empty()) return fmt::format("{}; it is empty", kNeeded);
  return fmt::format("{}; {} has no scheme", kNeeded, redact_url(url));
}

}  // namespace

std::optional<std::string> CurlClient::Impl::set_options(CURL* h, const std::string& url, std::string_view body,
                                                         Transfer& transfer, char* error_text) const {
  const auto timeout_ms = static_cast<long>(timeout.count());
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // Checked before; a redirect to a file:// or ftp:// URL is refused too.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_SHARE, share.get());
  // The node's certificate chain and name are always checked; against the trust the operator
  // named, when named, and then that alone, as the database's connections do.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (trust) {
    // The blob stands for the CA file; the directory is off, so that the blob is the whole trust.
    curl_blob blob{const_cast<char*>(trust->data()), trust->size(), CURL_BLOB_NOCOPY};
    if (curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob) != CURLE_OK) {
      return "this libcurl cannot take the trust from memory (CURLOPT_CAINFO_BLOB)";
    }
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip, br, deflate");
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, std::max(1L, timeout_ms / 1000));
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_write);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
  // Large replies: ask for big receive chunks to cut per-call overhead.
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 512L * 1024L);
  return std::nullopt;
}

// The words of a transfer that failed with `rc`: what a callback threw, the time limit as libcurl
// words its own, or libcurl's message.
std::string CurlClient::Impl::failure_detail(CURL* h, CURLcode rc, const Transfer& transfer,
                                             const char* error_text) const {
  if (transfer.failure) return exception_text(transfer.failure);
  if (transfer.timed_out) {
    curl_off_t received = 0;
    curl_easy_getinfo(h, CURLINFO_SIZE_DOWNLOAD_T, &received);
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - transfer.started);
    return fmt::format("Operation timed out after {} milliseconds with {} bytes received", elapsed.count(), received);
  }
  // libcurl's messages name hosts and ports but never the URL's credentials or query; they do
  // quote a proxy setting that it cannot use, credentials and all.
  return printable(redact_urls_in(error_text[0] != '\0' ? std::string(error_text) : curl_easy_strerror(rc), proxies));
}

CurlClient::CurlClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CurlClient::~CurlClient() = default;

Result<std::shared_ptr<CurlClient>> CurlClient::create(std::chrono::milliseconds timeout,
                                                       std::vector<std::string> default_headers) {
  init_curl_once();
  auto impl = std::make_unique<Impl>();
  impl->timeout = timeout;
  default_headers.emplace_back("content-type: application/json");
  default_headers.emplace_back("accept: */*");
  curl_slist* list = nullptr;
  for (const auto& h : default_headers) {
    curl_slist* next = curl_slist_append(list, h.c_str());
    if (next == nullptr) {
      curl_slist_free_all(list);
      return fail("out of memory building the request headers");
    }
    list = next;
  }
  impl->headers.reset(list);
  // libcurl reads none of these itself (curl the tool does). SSL_CERT_FILE first: it is what the
  // database's connections are checked against, and one variable names the trust of both.
  const char* file_variable = "SSL_CERT_FILE";
  const char* file = non_empty_env(file_variable);
  if (file == nullptr) file = non_empty_env(file_variable = "CURL_CA_BUNDLE");
  const char* directories = non_empty_env("SSL_CERT_DIR");
  if (file != nullptr || directories != nullptr) {
    // Read here, as files of certificates only: libcurl is never handed a path at which a pipe or
    // a device could stand.
    std::string pem;
    if (file != nullptr) {
      if (auto read = append_trust_file(pem, file, file_variable); !read) return tl::unexpected(read.error());
    } else if (const auto system_file = default_ca_file()) {
      if (auto read = append_trust_file(pem, *system_file, "libcurl's CA file", MissingTrustFile::AddsNothing); !read) {
        return tl::unexpected(read.error());
      }
    }
    if (directories != nullptr) {
      if (auto read = append_trust_directories(pem, directories, "SSL_CERT_DIR"); !read) {
        return tl::unexpected(read.error());
      }
    }
    impl->trust = std::move(pem);
  }
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    if (const char* proxy = non_empty_env(name)) impl->proxies.emplace_back(proxy);
  }
  impl->share.reset(curl_share_init());
  if (!impl->share) return fail("curl_share_init failed");
  CURLSH* share = impl->share.get();
  curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Impl::lock);
  curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
  curl_share_setopt(share, CURLSHOPT_USERDATA, impl.get());
  for (auto data : {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION}) {
    if (const auto rc = curl_share_setopt(share, CURLSHOPT_SHARE, data); rc != CURLSHE_OK) {
      return fail(curl_share_strerror(rc));
    }
  }
  return std::shared_ptr<CurlClient>(new CurlClient(std::move(impl)));
}

HttpAttempt CurlClient::post(const std::string& url, std::string_view body, BodySink& sink,
                             const std::atomic<bool>& cancelled, std::atomic<std::uint64_t>* downloaded) const {
  try {
    return perform(url, body, sink, cancelled, downloaded);
  } catch (...) {
    HttpAttempt attempt;
    attempt.error = "out of memory";  // short enough to need no allocation
    return attempt;
  }
}

HttpAttempt CurlClient::perform(const std::string& url, std::string_view body, BodySink& sink,
                                const std::atomic<bool>& cancelled, std::atomic<std::uint64_t>* downloaded) const {
  HttpAttempt attempt;
  if (auto refused = scheme_refusal(url)) {
    attempt.error = std::move(refused);
    return attempt;
  }
  EasyPtr easy(curl_easy_init());
  if (!easy) {
    attempt.error = "curl_easy_init failed";
    return attempt;
  }
  Transfer transfer;
  transfer.sink = &sink;
  transfer.cancelled = &cancelled;
  transfer.downloaded = downloaded;
  transfer.easy = easy.get();
  std::array<char, CURL_ERROR_SIZE> error_text{};
  if (auto refused = impl_->set_options(easy.get(), url, body, transfer, error_text.data())) {
    attempt.error = std::move(*refused);
    return attempt;
  }

  transfer.started = Clock::now();
  transfer.deadline = transfer.started + impl_->timeout;
  const CURLcode rc = curl_easy_perform(easy.get());
  curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &transfer.head.status);
  attempt.head = std::move(transfer.head);
  attempt.stopped_by_sink = transfer.stopped_by_sink;
  attempt.error_body = std::move(transfer.error_body);
  if (transfer.failure && transfer.failed_in_body) {
    attempt.error = "error decoding response body: " + exception_text(transfer.failure);
    return attempt;
  }
  if (rc == CURLE_OK || transfer.non_success_status || transfer.stopped_by_sink) return attempt;
  long os_errno = 0;
  curl_easy_getinfo(easy.get(), CURLINFO_OS_ERRNO, &os_errno);
  const std::string_view curl_text =
      error_text[0] != '\0' ? std::string_view(error_text.data()) : curl_easy_strerror(rc);
  attempt.failure = transfer.failure     ? HttpFailure::Other
                    : transfer.timed_out ? HttpFailure::TimedOut
                                         : failure_of(rc, os_errno, curl_text);
  attempt.error = fmt::format("error sending request for url ({}): {}", redact_url(url),
                              impl_->failure_detail(easy.get(), rc, transfer, error_text.data()));
  return attempt;
}

std::optional<std::string_view> HttpResponseHead::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

}  // namespace ds::rpc
