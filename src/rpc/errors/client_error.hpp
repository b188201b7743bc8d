#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "rpc/errors/rpc_error.hpp"
#include "rpc/errors/signer_error.hpp"
#include "rpc/errors/transaction_error.hpp"
#include "rpc/request/rpc_request.hpp"

namespace ds::rpc {

/// What kind of failure a ClientError is, with its payload. Texts of Io, Http, Middleware,
/// JsonDecode and Custom are the messages of the layer that failed.
class ErrorKind {
 public:
  enum class Tag : std::uint8_t { Io, Http, Middleware, RpcError, JsonDecode, SigningError, TransactionError, Custom };

  [[nodiscard]] static ErrorKind io(std::string message);
  /// An HTTP client failure; `status` is the HTTP status when the failure is a bad status.
  [[nodiscard]] static ErrorKind http(std::string message, std::optional<std::uint16_t> status = std::nullopt);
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
