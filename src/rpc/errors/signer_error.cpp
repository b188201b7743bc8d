/*
 * Turns signing failures into text in two styles: a sentence for display and a constructor-like
 * debug form. Both pick by kind and touch only the payload member that kind uses, so stale values
 * in the others never show. Nested errors are spelled out only by the debug form, which hands them
 * to their own debug_string overloads.
 */
#include "rpc/errors/signer_error.hpp"

#include "common/debug_format.hpp"

namespace ds::rpc {

std::string to_string(PresignerError /*error*/) { return "pre-generated signature cannot verify data"; }

// The parameter is ignored because the enum has a single value; a second one would need a switch
// here and in to_string.
std::string debug_string(PresignerError /*error*/) { return "VerificationFailure"; }

std::string to_string(const SignerError& error) {
  switch (error.kind) {
    case SignerErrorKind::KeypairPubkeyMismatch: return "keypair-pubkey mismatch";
    case SignerErrorKind::NotEnoughSigners: return "not enough signers";
    case SignerErrorKind::TransactionError: return "transaction error";
    case SignerErrorKind::Custom: return "custom error: " + error.text;
    case SignerErrorKind::PresignerError: return "presigner error";
    case SignerErrorKind::Connection: return "connection error: " + error.text;
    case SignerErrorKind::InvalidInput: return "invalid input: " + error.text;
    case SignerErrorKind::NoDeviceFound: return "no device found";
    // These two show the payload alone, without a prefix, so an empty text gives an empty string.
    case SignerErrorKind::Protocol:
    case SignerErrorKind::UserCancel: return error.text;
    case SignerErrorKind::TooManySigners: return "too many signers";
  }
  // Reached only when kind holds a number outside the enumerators.
  return {};
}

std::string debug_string(const SignerError& error) {
  switch (error.kind) {
    case SignerErrorKind::KeypairPubkeyMismatch: return "KeypairPubkeyMismatch";
    case SignerErrorKind::NotEnoughSigners: return "NotEnoughSigners";
    // With a default transaction_error this gives TransactionError(AccountInUse).
    case SignerErrorKind::TransactionError: return "TransactionError(" + debug_string(error.transaction_error) + ")";
    case SignerErrorKind::Custom: return "Custom(" + debug_quote(error.text) + ")";
    case SignerErrorKind::PresignerError: return "PresignerError(" + debug_string(error.presigner_error) + ")";
    case SignerErrorKind::Connection: return "Connection(" + debug_quote(error.text) + ")";
    case SignerErrorKind::InvalidInput: return "InvalidInput(" + debug_quote(error.text) + ")";
    case SignerErrorKind::NoDeviceFound: return "NoDeviceFound";
    case SignerErrorKind::Protocol: return "Protocol(" + debug_quote(error.text) + ")";
    case SignerErrorKind::UserCancel: return "UserCancel(" + debug_quote(error.text) + ")";
    case SignerErrorKind::TooManySigners: return "TooManySigners";
  }
  return {};
}

}  // namespace ds::rpc
