#pragma once

// What a caller can do about a ClientError: try the call again, wait first, or tell the user that
// the node lacks the method. The display of an error says none of this; these read what the
// transport recorded beside it (ErrorKind::http_failure, http_status, retry_after, status_body).

#include <chrono>
#include <cstdint>
#include <optional>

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

/// True when the node does not know the method that was called: a JSON-RPC error -32601, or a
/// status 4xx (but 429) or 501 whose body says so, as a -32601 error object or in words ("Method
/// not found", "method getProgramAccountsV2 is not supported", "unsupported method").
[[nodiscard]] bool is_method_not_found(const ClientError& error);

}  // namespace ds::rpc
