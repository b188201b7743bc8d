/*
 * Builds the client's error values and renders them as text. Each factory pairs a tag with the
 * payload type that belongs to it. The printing methods switch on the tag and dereference the
 * matching payload unchecked, so a new kind needs its factory and both switches kept in agreement.
 * ClientError adds the optional request around the kind's debug form.
 */
#include "rpc/errors/client_error.hpp"

#include "common/debug_format.hpp"

namespace ds::rpc {

ErrorKind ErrorKind::io(std::string message) { return {Tag::Io, std::move(message)}; }

ErrorKind ErrorKind::http(std::string message, std::optional<std::uint16_t> status) {
  ErrorKind kind(Tag::Http, std::move(message));
  kind.http_status_ = status;
  // Without a status, http_failure_ keeps its default value.
  if (status) kind.http_failure_ = HttpFailure::Status;
  return kind;
}

ErrorKind ErrorKind::http(std::string message, HttpFailure failure) {
  ErrorKind kind(Tag::Http, std::move(message));
  kind.http_failure_ = failure;
  return kind;
}

// Callable only on an rvalue, so it chains onto a freshly built kind and moves it out.
ErrorKind ErrorKind::with_status_reply(std::optional<std::chrono::seconds> retry_after, std::string body) && {
  retry_after_ = retry_after;
  status_body_ = std::move(body);
  // Keeps the first kMaxKeptErrorBody bytes; the cut counts bytes, so it may split a multibyte
  // character.
  if (status_body_.size() > kMaxKeptErrorBody) status_body_.resize(kMaxKeptErrorBody);
  return std::move(*this);
}

ErrorKind ErrorKind::middleware(std::string message) { return {Tag::Middleware, std::move(message)}; }
ErrorKind ErrorKind::rpc_error(RpcError error) { return {Tag::RpcError, std::move(error)}; }
ErrorKind ErrorKind::json_decode(std::string message) { return {Tag::JsonDecode, std::move(message)}; }
ErrorKind ErrorKind::signing_error(SignerError error) { return {Tag::SigningError, std::move(error)}; }
ErrorKind ErrorKind::transaction_error(TransactionError error) { return {Tag::TransactionError, std::move(error)}; }
ErrorKind ErrorKind::custom(std::string message) { return {Tag::Custom, std::move(message)}; }

const std::string& ErrorKind::text() const noexcept {
  // Static, so the returned reference stays valid when the payload is not a string.
  static const std::string kEmpty;
  const auto* text = std::get_if<std::string>(&payload_);
  return text ? *text : kEmpty;
}

// The prefix depends on the kind: io("x") gives "x", while custom("x") gives "Custom: x".
std::string ErrorKind::to_string() const {
  switch (tag_) {
    case Tag::Io:
    case Tag::Http:
    case Tag::JsonDecode: return text();
    case Tag::Middleware: return "Middleware: " + text();
    // The rpc:: qualifier is needed because the member to_string() hides the namespace's functions
    // of that name.
    case Tag::RpcError: return rpc::to_string(*rpc_error());
    case Tag::SigningError: return rpc::to_string(*signing_error());
    case Tag::TransactionError: return rpc::to_string(*transaction_error());
    case Tag::Custom: return "Custom: " + text();
  }
  return {};
}

std::string ErrorKind::debug_string() const {
  switch (tag_) {
    case Tag::Io: return "Io(" + debug_quote(text()) + ")";
    case Tag::Http: return "Http(" + debug_quote(text()) + ")";
    case Tag::Middleware: return "Middleware(" + debug_quote(text()) + ")";
    case Tag::RpcError: return "RpcError(" + rpc::debug_string(*rpc_error()) + ")";
    case Tag::JsonDecode: return "JsonDecode(" + debug_quote(text()) + ")";
    case Tag::SigningError: return "SigningError(" + rpc::debug_string(*signing_error()) + ")";
    case Tag::TransactionError: return "TransactionError(" + rpc::debug_string(*transaction_error()) + ")";
    case Tag::Custom: return "Custom(" + debug_quote(text()) + ")";
  }
  return {};
}

// With no request and an Io kind the text is Error { request: None, kind: Io(...) }.
std::string ClientError::debug_string() const {
  const std::string request = request_ ? "Some(" + request_->debug_string() + ")" : std::string("None");
  return "Error { request: " + request + ", kind: " + kind_.debug_string() + " }";
}

}  // namespace ds::rpc
