#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "rpc/errors/rpc_error.hpp"
#include "rpc/errors/signer_error.hpp"
#include "rpc/errors/transaction_error.hpp"
#include "rpc/request/rpc_request.hpp"

namespace ds::rpc {

/// What the transport knows of an Http failure beyond its words: enough to tell a failure worth
/// another attempt from a final one (error_class.hpp). Never part of the display.
enum class HttpFailure : std::uint8_t {
  Other,       ///< not known, or the request cannot be made as given (URL, scheme, TLS), or this side failed
  Connection,  ///< no connection to the node, or it broke (refused, reset, name not resolved, nothing sent back, a TLS
               ///< handshake the other side broke off without a word of TLS)
  TimedOut,    ///< the attempt's time limit passed
  CutShort,    ///< the reply ended before its end
  Status,      ///< the node answered with a status outside 2xx (ErrorKind::http_status)
  Body,        ///< a 2xx reply whose body is not readable JSON-RPC
  Abandoned,   ///< the caller stopped the call
  Stopped,     ///< the reader of the reply stopped reading it (ResultReader::stopped); no fault of the node
};

/// How much of the body of a bad status the transport keeps: enough for a node's words.
inline constexpr std::size_t kMaxKeptErrorBody = std::size_t{4} << 10;

/// What kind of failure a ClientError is, with its payload. Texts of Io, Http, Middleware,
/// JsonDecode and Custom are the messages of the layer that failed.
class ErrorKind {
 public:
  enum class Tag : std::uint8_t { Io, Http, Middleware, RpcError, JsonDecode, SigningError, TransactionError, Custom };

  [[nodiscard]] static ErrorKind io(std::string message);
  /// An HTTP client failure; `status` is the HTTP status when the failure is a bad status (its
  /// HttpFailure is then Status, else Other).
  [[nodiscard]] static ErrorKind http(std::string message, std::optional<std::uint16_t> status = std::nullopt);
  /// An HTTP client failure other than a bad status, with what caused it.
  [[nodiscard]] static ErrorKind http(std::string message, HttpFailure failure);
  /// This bad-status failure with what the node sent with the status: its Retry-After in seconds
  /// and the first bytes of its body (at most kMaxKeptErrorBody). Neither is shown.
  [[nodiscard]] ErrorKind with_status_reply(std::optional<std::chrono::seconds> retry_after, std::string body) &&;
  [[nodiscard]] static ErrorKind middleware(std::string message);
  [[nodiscard]] static ErrorKind rpc_error(RpcError error);
  [[nodiscard]] static ErrorKind json_decode(std::string message);
  [[nodiscard]] static ErrorKind signing_error(SignerError error);
  [[nodiscard]] static ErrorKind transaction_error(TransactionError error);
  [[nodiscard]] static ErrorKind custom(std::string message);

  [[nodiscard]] Tag tag() const noexcept { return tag_; }
  /// The text payload of Io, Http, Middleware, JsonDecode and Custom; empty for the others.
  [[nodiscard]] const std::string& text() const noexcept;
  /// The HTTP status of an Http failure caused by a bad status.
  [[nodiscard]] std::optional<std::uint16_t> http_status() const noexcept { return http_status_; }
  /// What caused an Http failure; Other for the other kinds.
  [[nodiscard]] HttpFailure http_failure() const noexcept { return http_failure_; }
  /// The Retry-After that came with a bad status, as the node gave it.
  [[nodiscard]] std::optional<std::chrono::seconds> retry_after() const noexcept { return retry_after_; }
  /// The start of the body that came with a bad status; empty when there was none.
  [[nodiscard]] const std::string& status_body() const noexcept { return status_body_; }
  /// The payloads of the other kinds; null when the kind differs.
  [[nodiscard]] const RpcError* rpc_error() const noexcept { return std::get_if<RpcError>(&payload_); }
  [[nodiscard]] const SignerError* signing_error() const noexcept { return std::get_if<SignerError>(&payload_); }
  [[nodiscard]] const TransactionError* transaction_error() const noexcept {
    return std::get_if<TransactionError>(&payload_);
  }

  /// The display text: the payload's own text for Io, Http and JsonDecode, with the kind's prefix
  /// for Middleware and Custom (client_error.cpp), the record's display for the others.
  [[nodiscard]] std::string to_string() const;
  /// The debug form: the variant name and its payload, e.g. RpcError(ParseError("Pubkey")).
  [[nodiscard]] std::string debug_string() const;

  friend bool operator==(const ErrorKind&, const ErrorKind&) = default;

 private:
  ErrorKind(Tag tag, std::variant<std::string, RpcError, SignerError, TransactionError> payload)
      : tag_(tag), payload_(std::move(payload)) {}

  Tag tag_;
  std::variant<std::string, RpcError, SignerError, TransactionError> payload_;
  std::optional<std::uint16_t> http_status_;
  HttpFailure http_failure_ = HttpFailure::Other;
  std::optional<std::chrono::seconds> retry_after_;
  std::string status_body_;
};

/// The single error of the RPC client: the request during which it happened (when known) and
/// what went wrong.
class ClientError {
 public:
  explicit ClientError(ErrorKind kind) : kind_(std::move(kind)) {}
  ClientError(RpcRequest request, ErrorKind kind) : request_(request), kind_(std::move(kind)) {}

  [[nodiscard]] const std::optional<RpcRequest>& request() const noexcept { return request_; }
  [[nodiscard]] const ErrorKind& kind() const noexcept { return kind_; }
  /// Names the request that failed (the client does this for every transport error).
  void set_request(RpcRequest request) noexcept { request_ = request; }

  /// The display text: exactly the kind's; the request is not shown.
  [[nodiscard]] std::string to_string() const { return kind_.to_string(); }
  /// Error { request: Some(GetProgramAccounts), kind: RpcError(ParseError("Pubkey")) }.
  [[nodiscard]] std::string debug_string() const;

  friend bool operator==(const ClientError&, const ClientError&) = default;

 private:
  std::optional<RpcRequest> request_;
  ErrorKind kind_;
};

}  // namespace ds::rpc
