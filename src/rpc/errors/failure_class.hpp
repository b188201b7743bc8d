#pragma once

// What a caller can do about a ClientError: try the call again, wait first, or tell the user that
// the node lacks the method. The display of an error says none of this; these read what the
// transport recorded beside it (ErrorKind::http_failure, http_status, retry_after, status_body).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "rpc/errors/client_error.hpp"

namespace ds::rpc {

/// The JSON-RPC code of a call to a method the node does not have.
inline constexpr std::int64_t kMethodNotFoundCode = -32601;

/// The longest pause a node's Retry-After is taken for, wherever it is read: the transport's own
/// pauses after 429 and the further attempts of a failed call. A node that asks for more gets this
/// long, and is then asked again.
inline constexpr std::chrono::seconds kMaxRetryAfter{120};

/// True when `error` is a failure of this one call that another attempt may well not meet: no
/// connection (refused, reset, name not resolved, a TLS handshake reset or closed by a proxy in
/// front of the node), the time limit, a reply cut short, or HTTP
/// status 429, 502, 503 or 504. Everything else is final: any other status, a reply that is not
/// JSON-RPC or whose result does not read, an error object from the node, an abandoned call.
[[nodiscard]] bool is_transient(const ClientError& error) noexcept;

/// The pause the node asked for with a 429 or 503 status (its Retry-After in whole seconds), at
/// most kMaxRetryAfter; nothing when it asked for none.
[[nodiscard]] std::optional<std::chrono::seconds> requested_pause(const ClientError& error) noexcept;

/// The JSON-RPC code of a node that leaves the program out of its secondary indexes, so that it
/// cannot list the program's accounts in one call.
inline constexpr std::int64_t kExcludedFromIndexesCode = -32010;

/// How a node refused a program-accounts query, as far as its answer tells, for a caller that
/// can then say what to try.
enum class Refusal : std::uint8_t {
  None,           ///< no refusal of these kinds
  TooLarge,       ///< the program has too many accounts for one call ("Too many accounts requested ...
                  ///< use getProgramAccountsV2 with pagination"), is left out of the node's secondary
                  ///< indexes (-32010), or the answer is too large (HTTP 413): pages would pass
  Forbidden,      ///< HTTP 403: the node's rules (its plan, the filters it takes) do not allow the query
  FilterRule,     ///< the node says the query's filters break its rules
  Deprioritized,  ///< the node put the call off ("Request deprioritized"): too heavy for it now
};

/// "too large", "forbidden", "filter rule", "deprioritized" or "none".
[[nodiscard]] std::string_view to_string(Refusal refusal) noexcept;

/// The refusal `error` is: read from an error object the node sent (its code and message), or from
/// a status outside 2xx and the start of its body (a JSON-RPC error object or words), the words
/// compared without case. The kinds are tried in the order they are listed.
[[nodiscard]] Refusal refusal_of(const ClientError& error);

/// True when the node does not know the method that was called: a JSON-RPC error -32601, or a
/// status 4xx (but 429) or 501 whose body says so, as a -32601 error object or in words ("Method
/// not found", "method getProgramAccountsV2 is not supported", "unsupported method").
[[nodiscard]] bool is_method_not_found(const ClientError& error);

}  // namespace ds::rpc
