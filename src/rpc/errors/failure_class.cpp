/*
 * Sorts a failed call by what its caller can do next, from the error object the node sent or from
 * the HTTP status and the kept start of the body. The refusal path first flattens either source
 * into one record of code, lower-case words and status, then tests that record in a fixed order.
 * The missing-method path reads the error directly, its body as JSON first and as words second.
 * The retry questions use recorded fields alone, not text. No state is kept between calls.
 */
#include "rpc/errors/failure_class.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/parse.hpp>

namespace ds::rpc {
namespace {

// Each lookup passes null on, so a reply of the wrong shape at any level ends at the single null
// test. The code must be a JSON integer: the string "-32601" or the number -32601.0 does not
// match.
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

// Only A-Z change, whatever the locale; UTF-8 bytes pass through. Words searched for in the result
// must therefore be lower case.
std::string lower_ascii(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return lower;
}

// The two finds are independent, so the words need not be adjacent. "Method Not Allowed" names a
// method but has none of the phrases, and gives false.
bool says_method_is_missing(std::string_view body) {
  const std::string lower = lower_ascii(body);
  if (lower.find("method") == std::string::npos) return false;
  return std::any_of(kMissingWords.begin(), kMissingWords.end(),
                     [&](std::string_view words) { return lower.find(words) != std::string::npos; });
}

// What a refusal said: its JSON-RPC code when it had one, its words, and its HTTP status.
struct Answer {
  // When empty it compares unequal to every code, so callers need no separate check.
  std::optional<std::int64_t> code;
  std::string words;  // lower case
  // Empty when the node sent an error object instead of a bad status.
  std::optional<std::uint16_t> status;
};

std::optional<Answer> answer_of(const ClientError& error) {
  const ErrorKind& kind = error.kind();
  if (const auto* rpc = kind.rpc_error()) {
    const auto* response = std::get_if<RpcError::RpcResponseError>(&rpc->value);
    if (response == nullptr) return std::nullopt;
    return Answer{response->code, lower_ascii(response->message), std::nullopt};
  }
  if (kind.tag() != ErrorKind::Tag::Http || !kind.http_status()) return std::nullopt;
  // The whole body serves as words, even when it is JSON, so a message inside it is found without
  // being extracted.
  Answer answer{std::nullopt, lower_ascii(kind.status_body()), kind.http_status()};
  // With an error code the parse does not throw on plain text or a body cut short; the answer then
  // has words but no code.
  boost::json::error_code ec;
  const auto body = boost::json::parse(kind.status_body(), ec);
  const auto* object = !ec ? body.if_object() : nullptr;
  const auto* error_member = object != nullptr ? object->if_contains("error") : nullptr;
  const auto* error_object = error_member != nullptr ? error_member->if_object() : nullptr;
  if (const auto* code = error_object != nullptr ? error_object->if_contains("code") : nullptr;
      code != nullptr && code->is_int64()) {
    answer.code = code->get_int64();
  }
  return answer;
}

bool says(const Answer& answer, std::string_view words) { return answer.words.find(words) != std::string::npos; }

}  // namespace

std::string_view to_string(Refusal refusal) noexcept {
  switch (refusal) {
    case Refusal::None: return "none";
    case Refusal::TooLarge: return "too large";
    case Refusal::Forbidden: return "forbidden";
    case Refusal::FilterRule: return "filter rule";
    case Refusal::Deprioritized: return "deprioritized";
  }
  return "none";
}

Refusal refusal_of(const ClientError& error) {
  const auto answer = answer_of(error);
  if (!answer) return Refusal::None;
  // Tested before the status 403, so a 403 saying "too many accounts" is TooLarge, not Forbidden.
  if (answer->code == kExcludedFromIndexesCode || answer->status == 413 || says(*answer, "too many accounts") ||
      says(*answer, "secondary index")) {
    return Refusal::TooLarge;
  }
  if (answer->status == 403) return Refusal::Forbidden;
  // A 502 page that mentions "filter" is not taken for a filter rule.
  const bool refused = !answer->status || (*answer->status >= 400 && *answer->status <= 499);
  if (refused && says(*answer, "filter")) return Refusal::FilterRule;
  if (says(*answer, "deprioritized")) return Refusal::Deprioritized;
  return Refusal::None;
}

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
  // A Retry-After of 300 seconds gives 120; one of 5 stays 5.
  return std::min(*kind.retry_after(), kMaxRetryAfter);
}

bool is_method_not_found(const ClientError& error) {
  const ErrorKind& kind = error.kind();
  if (const auto* rpc = kind.rpc_error()) {
    const auto* response = std::get_if<RpcError::RpcResponseError>(&rpc->value);
    // An error object is judged by its code alone; its message is not searched.
    return response != nullptr && response->code == kMethodNotFoundCode;
  }
  const auto status = kind.http_status();
  if (kind.tag() != ErrorKind::Tag::Http || !status) return false;
  if (!((*status >= 400 && *status <= 499 && *status != 429) || *status == 501)) return false;
  boost::json::error_code ec;
  const auto reply = boost::json::parse(kind.status_body(), ec);
  // A JSON body with another code still goes on to the word test: -32600 with "Unsupported method"
  // gives true.
  if (!ec && is_method_not_found_object(reply)) return true;
  return says_method_is_missing(kind.status_body());
}

}  // namespace ds::rpc
