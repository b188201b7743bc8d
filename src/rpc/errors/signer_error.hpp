#pragma once

#include <cstdint>
#include <string>

#include "rpc/errors/transaction_error.hpp"

namespace ds::rpc {

/// The one kind of presigner error.
enum class PresignerError : std::uint8_t { VerificationFailure };

/// Why signing failed: 11 kinds, in their fixed order.
enum class SignerErrorKind : std::uint8_t {
  KeypairPubkeyMismatch,
  NotEnoughSigners,
  TransactionError,
  Custom,
  PresignerError,
  Connection,
  InvalidInput,
  NoDeviceFound,
  Protocol,
  UserCancel,
  TooManySigners,
};

/// A signer error: its kind and the payload of the kinds that carry one (`text` for Custom,
/// Connection, InvalidInput, Protocol and UserCancel).
struct SignerError {
  SignerErrorKind kind = SignerErrorKind::KeypairPubkeyMismatch;
  std::string text;
  TransactionError transaction_error;
  PresignerError presigner_error = PresignerError::VerificationFailure;

  friend bool operator==(const SignerError&, const SignerError&) = default;
};

/// The display texts (signer_error.cpp); a kind with a text or an error shows it.
[[nodiscard]] std::string to_string(PresignerError error);
[[nodiscard]] std::string to_string(const SignerError& error);
/// Debug forms: "VerificationFailure"; "NotEnoughSigners", Custom("x"), TransactionError(AccountInUse).
[[nodiscard]] std::string debug_string(PresignerError error);
[[nodiscard]] std::string debug_string(const SignerError& error);

}  // namespace ds::rpc
