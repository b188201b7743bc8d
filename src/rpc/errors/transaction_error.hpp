#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "common/error.hpp"

namespace ds::rpc {

/// Why one instruction of a transaction failed: 54 kinds, in their fixed order.
enum class InstructionErrorKind : std::uint8_t {
  GenericError,
  InvalidArgument,
  InvalidInstructionData,
  InvalidAccountData,
  AccountDataTooSmall,
  InsufficientFunds,
  IncorrectProgramId,
  MissingRequiredSignature,
  AccountAlreadyInitialized,
  UninitializedAccount,
  UnbalancedInstruction,
  ModifiedProgramId,
  ExternalAccountLamportSpend,
  ExternalAccountDataModified,
  ReadonlyLamportChange,
  ReadonlyDataModified,
  DuplicateAccountIndex,
  ExecutableModified,
  RentEpochModified,
  NotEnoughAccountKeys,
  AccountDataSizeChanged,
  AccountNotExecutable,
  AccountBorrowFailed,
  AccountBorrowOutstanding,
  DuplicateAccountOutOfSync,
  Custom,
  InvalidError,
  ExecutableDataModified,
  ExecutableLamportChange,
  ExecutableAccountNotRentExempt,
  UnsupportedProgramId,
  CallDepth,
  MissingAccount,
  ReentrancyNotAllowed,
  MaxSeedLengthExceeded,
  InvalidSeeds,
  InvalidRealloc,
  ComputationalBudgetExceeded,
  PrivilegeEscalation,
  ProgramEnvironmentSetupFailure,
  ProgramFailedToComplete,
  ProgramFailedToCompile,
  Immutable,
  IncorrectAuthority,
  BorshIoError,
  AccountNotRentExempt,
  InvalidAccountOwner,
  ArithmeticOverflow,
  UnsupportedSysvar,
  IllegalOwner,
  MaxAccountsDataAllocationsExceeded,
  MaxAccountsExceeded,
  MaxInstructionTraceLengthExceeded,
  BuiltinProgramsMustConsumeComputeUnits,
};
inline constexpr std::size_t kInstructionErrorKindCount = 54;

/// An instruction error: its kind, and the payload of the two kinds that carry one.
struct InstructionError {
  InstructionErrorKind kind = InstructionErrorKind::GenericError;
  std::uint32_t custom_code = 0;  ///< Custom
  std::string borsh_message;      ///< BorshIoError

  friend bool operator==(const InstructionError&, const InstructionError&) = default;
};

/// Why a transaction failed: 38 kinds, in their fixed order.
enum class TransactionErrorKind : std::uint8_t {
  AccountInUse,
  AccountLoadedTwice,
  AccountNotFound,
  ProgramAccountNotFound,
  InsufficientFundsForFee,
  InvalidAccountForFee,
  AlreadyProcessed,
  BlockhashNotFound,
  InstructionError,
  CallChainTooDeep,
  MissingSignatureForFee,
  InvalidAccountIndex,
  SignatureFailure,
  InvalidProgramForExecution,
  SanitizeFailure,
  ClusterMaintenance,
  AccountBorrowOutstanding,
  WouldExceedMaxBlockCostLimit,
  UnsupportedVersion,
  InvalidWritableAccount,
  WouldExceedMaxAccountCostLimit,
  WouldExceedAccountDataBlockLimit,
  TooManyAccountLocks,
  InvalidRentPayingAccount,
  WouldExceedMaxVoteCostLimit,
  WouldExceedAccountDataTotalLimit,
  DuplicateInstruction,
  InsufficientFundsForRent,
  MaxLoadedAccountsDataSizeExceeded,
  InvalidLoadedAccountsDataSizeLimit,
  ResanitizationNeeded,
  ProgramExecutionTemporarilyRestricted,
  UnbalancedTransaction,
  ProgramCacheHitMaxLimit,
  InvalidOpenIdSignature,
  InvalidOpenIdZKSignature,
  SessionKeyExpired,
  UnsupportedProgramUpdateInBatchedTransaction,
};
inline constexpr std::size_t kTransactionErrorKindCount = 38;

/// A transaction error. `index` is the instruction index of InstructionError and
/// DuplicateInstruction, and the `account_index` of InsufficientFundsForRent and
/// ProgramExecutionTemporarilyRestricted; `instruction` is the InstructionError payload.
struct TransactionError {
  TransactionErrorKind kind = TransactionErrorKind::AccountInUse;
  std::uint8_t index = 0;
  InstructionError instruction;

  friend bool operator==(const TransactionError&, const TransactionError&) = default;
};

/// The kind's name as written in JSON and in debug forms ("AccountInUse").
[[nodiscard]] std::string_view kind_name(InstructionErrorKind kind) noexcept;
[[nodiscard]] std::string_view kind_name(TransactionErrorKind kind) noexcept;

/// Display texts (transaction_error.cpp); an instruction error is shown with its index.
[[nodiscard]] std::string to_string(const InstructionError& error);
[[nodiscard]] std::string to_string(const TransactionError& error);

/// Debug forms: the kind name, with the payload as in Custom(1), BorshIoError("x"),
/// InstructionError(0, Custom(1)), DuplicateInstruction(3), InsufficientFundsForRent { account_index: 2 }.
[[nodiscard]] std::string debug_string(const InstructionError& error);
[[nodiscard]] std::string debug_string(const TransactionError& error);

/// The JSON wire forms: the kind name as a string for kinds without payload, a one-member object
/// keyed by the name otherwise ({"Custom":1}, {"BorshIoError":"x"}, {"InstructionError":[0,"..."]},
/// {"DuplicateInstruction":3}, {"InsufficientFundsForRent":{"account_index":2}}).
[[nodiscard]] boost::json::value to_json(const InstructionError& error);
[[nodiscard]] boost::json::value to_json(const TransactionError& error);

/// Reads the wire forms above. Names are case-sensitive; an unknown name, a payload of the wrong
/// shape, or any value other than a string or an object fails with the reader's message.
[[nodiscard]] Result<InstructionError> read_instruction_error(const boost::json::value& value);
[[nodiscard]] Result<TransactionError> read_transaction_error(const boost::json::value& value);

}  // namespace ds::rpc
