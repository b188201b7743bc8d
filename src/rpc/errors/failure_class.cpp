#include "rpc/errors/failure_class.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include <boost/json/parse.hpp>

namespace ds::rpc {
namespace {

bool is_method_not_found_object(const boost::json::value& reply) {
  const auto* object = reply.if_object();
  const auto* error = object ? object->if_contains("error") : nullptr;
  const auto* error_object = error ? error->if_object() : nullptr;
  const auto* code = error_object ? error_object->if_contains("code") : nullptr;
  if (code == nullptr) return false;
  return (code->is_int64() && code->get_int64() == kMethodNotFoundCode);
}

// Words with which nodes and the proxies in front of them refuse a method they lack. A body must
// name a method and say one of these; a bare "Not Found" is a wrong URL, not a missing method.
constexpr std::array<std::string_view, 6> kMissingWords = {
    "not found", "not supported", "unsupported", "unknown", "does not exist", "not available",
};

bool says_method_is_missing(std::string_view body) {
  std::string lower(body);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  if (lower.find("method") == std::string::npos) return false;
  return std::any_of(kMissingWords.begin(), kMissingWords.end(),
                     [&](std::string_view words) { return lower.find(words) != std::string::npos; });
}

}  // namespace

bool is_transient(const ClientError& error) noexcept {
  const ErrorKind& kind = error.kind();
  if (kind.tag() != ErrorKind::Tag::Http) return false;
  switch (kind.http_failure()) {
    case HttpFailure::Connection:
    case HttpFailure::TimedOut:
    case HttpFailure::CutShort: return true;
    case HttpFailure::Status: {
      const auto status = kind.http_status().value_or(0);
      return status == 429 || status == 502 || status == 503 || status == 504;
    }
    case HttpFailure::Other:
    case HttpFailure::Body:
    case HttpFailure::Abandoned:
    case HttpFailure::Stopped: break;
  }
  return false;
}

std::optional<std::chrono::seconds> requested_pause(const ClientError& error) noexcept {
  const ErrorKind& kind = error.kind();
  const auto status = kind.http_status();
  if (kind.tag() != ErrorKind::Tag::Http || !kind.retry_after() || (status != 429 && status != 503)) {
    return std::nullopt;
  }
  return std::min(*kind.retry_after(), kMaxRetryAfter);
}

bool is_method_not_found(const ClientError& error) {
  const ErrorKind& kind = error.kind();
  if (const auto* rpc = kind.rpc_error()) {
    const auto* response = std::get_if<RpcError::RpcResponseError>(&rpc->value);
    return response != nullptr && response->code == kMethodNotFoundCode;
  }
  const auto status = kind.http_status();
  if (kind.tag() != ErrorKind::Tag::Http || !status) return false;
  if (!((*status >= 400 && *status <= 499 && *status != 429) || *status == 501)) return false;
  boost::json::error_code ec;
  const auto reply = boost::json::parse(kind.status_body(), ec);
  if (!ec && is_method_not_found_object(reply)) return true;
  return says_method_is_missing(kind.status_body());
}

}  // namespace ds::rpc
