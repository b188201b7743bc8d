/*
 * Converts instruction and transaction errors between their records, their JSON wire form, a
 * display text and a debug form. Two constant tables, indexed by enum value, supply the names for
 * JSON and debug output and the fixed display texts; the readers search the same tables to turn a
 * name back into a kind. Kinds with a payload are handled by explicit branches in every converter.
 * A transaction error may wrap an instruction error, so each transaction-level function calls its
 * instruction-level counterpart for that part.
 */
#include "rpc/errors/transaction_error.hpp"

#include <array>

#include <fmt/format.h>

#include "common/debug_format.hpp"
#include "common/text.hpp"
#include "rpc/json/value_read.hpp"

namespace ds::rpc {
namespace {

// One table row. The row's position, not anything stored in it, says which enumerator it belongs
// to.
struct KindText {
  std::string_view name;
  std::string_view text;  // display text of kinds without payload
};

// Row i must describe enumerator i: Custom is value 25 and so the 26th row. Swapping two rows
// compiles but misnames both kinds in every output and in the readers. The array size catches an
// extra row at compile time, but not a missing one, which would leave an empty row at the end. The
// two empty texts belong to kinds whose display text to_string builds from the payload.
constexpr std::array<KindText, kInstructionErrorKindCount> kInstructionKinds = {{
    {"GenericError", "generic instruction error"},
    {"InvalidArgument", "invalid program argument"},
    {"InvalidInstructionData", "invalid instruction data"},
    {"InvalidAccountData", "invalid account data for instruction"},
    {"AccountDataTooSmall", "account data too small for instruction"},
    {"InsufficientFunds", "insufficient funds for instruction"},
    {"IncorrectProgramId", "incorrect program id for instruction"},
    {"MissingRequiredSignature", "missing required signature for instruction"},
    {"AccountAlreadyInitialized", "instruction requires an uninitialized account"},
    {"UninitializedAccount", "instruction requires an initialized account"},
    {"UnbalancedInstruction", "sum of account balances before and after instruction do not match"},
    {"ModifiedProgramId", "instruction changed the program id of an account"},
    {"ExternalAccountLamportSpend", "instruction spent lamports of an account it does not own"},
    {"ExternalAccountDataModified", "instruction modified data of an account it does not own"},
    {"ReadonlyLamportChange", "instruction changed the lamports of a read-only account"},
    {"ReadonlyDataModified", "instruction modified data of a read-only account"},
    {"DuplicateAccountIndex", "instruction contains duplicate accounts"},
    {"ExecutableModified", "instruction changed the executable flag of an account"},
    {"RentEpochModified", "instruction modified the rent epoch of an account"},
    {"NotEnoughAccountKeys", "not enough account keys given to the instruction"},
    {"AccountDataSizeChanged", "a program other than the owner changed the size of the account data"},
    {"AccountNotExecutable", "instruction expected an executable account"},
    {"AccountBorrowFailed", "instruction tried to borrow an account that is already borrowed"},
    {"AccountBorrowOutstanding", "instruction left an account with an outstanding borrowed reference"},
    {"DuplicateAccountOutOfSync", "instruction changes of an account passed more than once differ"},
    {"Custom", ""},
    {"InvalidError", "program returned invalid error code"},
    {"ExecutableDataModified", "instruction changed the data of an executable account"},
    {"ExecutableLamportChange", "instruction changed the lamports of an executable account"},
    {"ExecutableAccountNotRentExempt", "executable accounts must be rent exempt"},
    {"UnsupportedProgramId", "Unsupported program id"},
    {"CallDepth", "Cross-program invocation call depth too deep"},
    {"MissingAccount", "An account required by the instruction is missing"},
    {"ReentrancyNotAllowed", "Cross-program invocation reentrancy not allowed for this instruction"},
    {"MaxSeedLengthExceeded", "Length of the seed is too long for address generation"},
    {"InvalidSeeds", "Provided seeds do not result in a valid address"},
    {"InvalidRealloc", "Failed to reallocate account data"},
    {"ComputationalBudgetExceeded", "Computational budget exceeded"},
    {"PrivilegeEscalation", "Cross-program invocation with unauthorized signer or writable account"},
    {"ProgramEnvironmentSetupFailure", "Failed to create program execution environment"},
    {"ProgramFailedToComplete", "Program failed to complete"},
    {"ProgramFailedToCompile", "Program failed to compile"},
    {"Immutable", "Account is immutable"},
    {"IncorrectAuthority", "Incorrect authority provided"},
    {"BorshIoError", ""},
    {"AccountNotRentExempt", "An account does not have enough lamports to be rent-exempt"},
    {"InvalidAccountOwner", "Invalid account owner"},
    {"ArithmeticOverflow", "Program arithmetic overflowed"},
    {"UnsupportedSysvar", "Unsupported sysvar"},
    {"IllegalOwner", "Provided owner is not allowed"},
    {"MaxAccountsDataAllocationsExceeded", "Accounts data allocations exceeded the maximum allowed per transaction"},
    {"MaxAccountsExceeded", "Max accounts exceeded"},
    {"MaxInstructionTraceLengthExceeded", "Max instruction trace length exceeded"},
    {"BuiltinProgramsMustConsumeComputeUnits", "Builtin programs must consume compute units"},
}};

// Follows the same position rule as the table above; InstructionError is value 8, the ninth row.
// The four empty texts are for the kinds with a payload. The tables stay separate because a name
// can occur in both with different values: AccountBorrowOutstanding is 23 among instruction errors
// and 16 here.
constexpr std::array<KindText, kTransactionErrorKindCount> kTransactionKinds = {{
    {"AccountInUse", "Account in use"},
    {"AccountLoadedTwice", "Account loaded twice"},
    {"AccountNotFound", "Attempt to debit an account but found no record of a prior credit."},
    {"ProgramAccountNotFound", "Attempt to load a program that does not exist"},
    {"InsufficientFundsForFee", "Insufficient funds for fee"},
    {"InvalidAccountForFee", "This account may not be used to pay transaction fees"},
    {"AlreadyProcessed", "This transaction has already been processed"},
    {"BlockhashNotFound", "Blockhash not found"},
    {"InstructionError", ""},
    {"CallChainTooDeep", "Loader call chain is too deep"},
    {"MissingSignatureForFee", "Transaction requires a fee but has no signature present"},
    {"InvalidAccountIndex", "Transaction contains an invalid account reference"},
    {"SignatureFailure", "Transaction did not pass signature verification"},
    {"InvalidProgramForExecution", "This program may not be used for executing instructions"},
    {"SanitizeFailure", "Transaction failed to sanitize accounts offsets correctly"},
    {"ClusterMaintenance", "Transactions are currently disabled due to cluster maintenance"},
    {"AccountBorrowOutstanding", "Transaction processing left an account with an outstanding borrowed reference"},
    {"WouldExceedMaxBlockCostLimit", "Transaction would exceed max Block Cost Limit"},
    {"UnsupportedVersion", "Transaction version is unsupported"},
    {"InvalidWritableAccount", "Transaction loads a writable account that cannot be written"},
    {"WouldExceedMaxAccountCostLimit", "Transaction would exceed max account limit within the block"},
    {"WouldExceedAccountDataBlockLimit", "Transaction would exceed account data limit within the block"},
    {"TooManyAccountLocks", "Transaction locked too many accounts"},
    {"InvalidRentPayingAccount", "Transaction leaves an account with a lower balance than rent-exempt minimum"},
    {"WouldExceedMaxVoteCostLimit", "Transaction would exceed max Vote Cost Limit"},
    {"WouldExceedAccountDataTotalLimit", "Transaction would exceed total account data limit"},
    {"DuplicateInstruction", ""},
    {"InsufficientFundsForRent", ""},
    {"MaxLoadedAccountsDataSizeExceeded", "Transaction exceeded max loaded accounts data size cap"},
    {"InvalidLoadedAccountsDataSizeLimit", "LoadedAccountsDataSizeLimit set for transaction must be greater than 0."},
    {"ResanitizationNeeded", "ResanitizationNeeded"},
    {"ProgramExecutionTemporarilyRestricted", ""},
    {"UnbalancedTransaction", "Sum of account balances before and after transaction do not match"},
    {"ProgramCacheHitMaxLimit", "Program cache hit max limit"},
    {"InvalidOpenIdSignature", "Invalid OpenID signature"},
    {"InvalidOpenIdZKSignature", "Invalid OpenID ZK signature"},
    {"SessionKeyExpired", "Signature session expired"},
    {"UnsupportedProgramUpdateInBatchedTransaction",
     "Transaction either changed program or allocated more data which is not allowed in batched transaction"},
}};

// Finds a kind by exact, case-sensitive comparison, scanning from the first row. Kind can't be
// deduced from the arguments, so callers name it, and nothing checks that it matches the table
// passed: the wrong pairing would compile and yield unrelated kinds.
template <class Kind, std::size_t N>
std::optional<Kind> kind_by_name(const std::array<KindText, N>& table, std::string_view name) {
  for (std::size_t i = 0; i < N; ++i) {
    // The row index is the enum value: "BlockhashNotFound" sits at index 7 of the transaction
    // table and becomes value 7.
    if (table[i].name == name) return static_cast<Kind>(i);
  }
  return std::nullopt;
}

// Lets the reader refuse a bare string for a kind that needs data. A new kind with a payload must
// be added here and given its own branch in to_string, debug_string, to_json and the object part
// of read_instruction_error.
bool has_payload(InstructionErrorKind kind) {
  return kind == InstructionErrorKind::Custom || kind == InstructionErrorKind::BorshIoError;
}

// The kinds whose payload is an object with an account_index member rather than a bare number or a
// pair. The debug form, the JSON writer and the reader all choose that shape through this test.
bool has_account_index(TransactionErrorKind kind) {
  return kind == TransactionErrorKind::InsufficientFundsForRent ||
         kind == TransactionErrorKind::ProgramExecutionTemporarilyRestricted;
}

// Decides which wire form is legal for a kind: true requires the object form, false requires the
// bare string. The reader applies it in both directions.
bool has_payload(TransactionErrorKind kind) {
  return kind == TransactionErrorKind::InstructionError || kind == TransactionErrorKind::DuplicateInstruction ||
         has_account_index(kind);
}

// The one member of an enum object: {"Name": payload}.
Result<const boost::json::key_value_pair*> single_member(const boost::json::object& object, std::string_view what) {
  // Both {} and an object with two members fail here, so a second error name is never silently
  // dropped.
  if (object.size() != 1) {
    return fail(fmt::format("invalid length {}, expected map with a single key for enum {}", object.size(), what));
  }
  // Points into the caller's object without copying; valid only while that object lives unchanged.
  return &*object.begin();
}

// The name comes from the input and matched no row, so it passes through printable before entering
// the message. Names that did match are equal to a table entry and are formatted directly
// elsewhere.
tl::unexpected<Error> unknown_variant(std::string_view name) {
  return fail(fmt::format("unknown variant `{}`", printable(name)));
}

}  // namespace

// The kind must be a real enumerator, as the array index is not checked. The returned view refers
// to a string literal and stays valid for the whole run.
std::string_view kind_name(InstructionErrorKind kind) noexcept {
  return kInstructionKinds[static_cast<std::size_t>(kind)].name;
}

std::string_view kind_name(TransactionErrorKind kind) noexcept {
  return kTransactionKinds[static_cast<std::size_t>(kind)].name;
}

std::string to_string(const InstructionError& error) {
  // The code is shown in hexadecimal with its prefix: 6000 becomes "custom program error: 0x1770".
  // The debug form prints the same code in decimal.
  if (error.kind == InstructionErrorKind::Custom) return fmt::format("custom program error: {:#x}", error.custom_code);
  if (error.kind == InstructionErrorKind::BorshIoError) {
    return "Failed to serialize or deserialize account data: " + printable(error.borsh_message);
  }
  // The kinds with an empty table text have returned by now.
  return std::string(kInstructionKinds[static_cast<std::size_t>(error.kind)].text);
}

// Handles the four kinds with a payload first, since their table text is empty; the rest take the
// fixed text.
std::string to_string(const TransactionError& error) {
  using K = TransactionErrorKind;
  if (error.kind == K::InstructionError) {
    // Index 2 with Custom code 1 gives "Error processing Instruction 2: custom program error:
    // 0x1".
    return fmt::format("Error processing Instruction {}: {}", error.index, to_string(error.instruction));
  }
  if (error.kind == K::DuplicateInstruction) {
    return fmt::format("Transaction contains a duplicate instruction ({}) that is not allowed", error.index);
  }
  if (error.kind == K::InsufficientFundsForRent) {
    return fmt::format("Transaction results in an account ({}) with insufficient funds for rent", error.index);
  }
  if (error.kind == K::ProgramExecutionTemporarilyRestricted) {
    return fmt::format("Execution of the program referenced by account at index {} is temporarily restricted.",
                       error.index);
  }
  return std::string(kTransactionKinds[static_cast<std::size_t>(error.kind)].text);
}

std::string debug_string(const InstructionError& error) {
  if (error.kind == InstructionErrorKind::Custom) return fmt::format("Custom({})", error.custom_code);
  if (error.kind == InstructionErrorKind::BorshIoError) return "BorshIoError(" + debug_quote(error.borsh_message) + ")";
  return std::string(kind_name(error.kind));
}

// Nests the instruction's own debug form, so index 0 with Custom code 1 gives InstructionError(0,
// Custom(1)).
std::string debug_string(const TransactionError& error) {
  const auto name = kind_name(error.kind);
  if (error.kind == TransactionErrorKind::InstructionError) {
    return fmt::format("InstructionError({}, {})", error.index, debug_string(error.instruction));
  }
  if (error.kind == TransactionErrorKind::DuplicateInstruction)
    return fmt::format("DuplicateInstruction({})", error.index);
  // Doubled braces are fmt's escape for literal ones; the result looks like
  // InsufficientFundsForRent { account_index: 2 }.
  if (has_account_index(error.kind)) return fmt::format("{} {{ account_index: {} }}", name, error.index);
  return std::string(name);
}

boost::json::value to_json(const InstructionError& error) {
  const auto name = kind_name(error.kind);
  if (error.kind == InstructionErrorKind::Custom) return boost::json::object{{name, error.custom_code}};
  // The message is written as it stands, unlike in the display and debug forms, which pass it
  // through printable or debug_quote.
  if (error.kind == InstructionErrorKind::BorshIoError) return boost::json::object{{name, error.borsh_message}};
  return boost::json::string(name);
}

boost::json::value to_json(const TransactionError& error) {
  const auto name = kind_name(error.kind);
  if (error.kind == TransactionErrorKind::InstructionError) {
    // The payload is a two-element array, index first, and the reader relies on that order. The
    // second element is itself a string or an object: {"InstructionError":[2,{"Custom":1}]}.
    return boost::json::object{{name, boost::json::array{error.index, to_json(error.instruction)}}};
  }
  if (error.kind == TransactionErrorKind::DuplicateInstruction) return boost::json::object{{name, error.index}};
  if (has_account_index(error.kind))
    return boost::json::object{{name, boost::json::object{{"account_index", error.index}}}};
  return boost::json::string(name);
}

// Accepts a string for kinds without a payload and a one-member object for the two that have one.
// Each failure returns an error instead of the partly filled record.
Result<InstructionError> read_instruction_error(const boost::json::value& value) {
  // Starts from the defaults, so payload members the kind doesn't use keep fixed values and two
  // reads of the same input compare equal.
  InstructionError error;
  if (value.is_string()) {
    const std::string_view name(value.get_string().data(), value.get_string().size());
    const auto kind = kind_by_name<InstructionErrorKind>(kInstructionKinds, name);
    if (!kind) return unknown_variant(name);
    // A bare "Custom" is a known name but lacks its code, so it fails instead of being read as
    // code 0.
    if (has_payload(*kind)) return fail(fmt::format("invalid type: unit variant, expected newtype variant `{}`", name));
    error.kind = *kind;
    return error;
  }
  // Null, numbers, booleans and arrays end here.
  if (!value.is_object()) return json::invalid_type_of(value, "enum InstructionError");
  const auto member = single_member(value.get_object(), "InstructionError");
  if (!member) return tl::unexpected(member.error());
  // The first dereference unwraps the Result, the second follows the pointer to the member. The
  // name is a view of the key inside value.
  const std::string_view name((*member)->key().data(), (*member)->key().size());
  const auto kind = kind_by_name<InstructionErrorKind>(kInstructionKinds, name);
  if (!kind) return unknown_variant(name);
  error.kind = *kind;
  const auto& payload = (*member)->value();
  if (*kind == InstructionErrorKind::Custom) {
    const auto code = json::read_u32(payload);
    if (!code) return tl::unexpected(code.error());
    error.custom_code = *code;
    return error;
  }
  if (*kind == InstructionErrorKind::BorshIoError) {
    auto text = json::read_string(payload);
    if (!text) return tl::unexpected(text.error());
    error.borsh_message = std::move(*text);
    return error;
  }
  // A kind without a payload was given as an object key. This fails whatever the member's value
  // is, so {"GenericError":null} is refused as well.
  return fail(fmt::format("invalid type: newtype variant, expected unit variant `{}`", name));
}

// Follows the same two-form scheme as read_instruction_error, but checks has_payload before
// looking at the payload, so the code after that check deals only with the four kinds that carry
// data.
Result<TransactionError> read_transaction_error(const boost::json::value& value) {
  TransactionError error;
  if (value.is_string()) {
    const std::string_view name(value.get_string().data(), value.get_string().size());
    const auto kind = kind_by_name<TransactionErrorKind>(kTransactionKinds, name);
    if (!kind) return unknown_variant(name);
    if (has_payload(*kind))
      return fail(fmt::format("invalid type: unit variant, expected a variant with data `{}`", name));
    error.kind = *kind;
    return error;
  }
  if (!value.is_object()) return json::invalid_type_of(value, "enum TransactionError");
  const auto member = single_member(value.get_object(), "TransactionError");
  if (!member) return tl::unexpected(member.error());
  const std::string_view name((*member)->key().data(), (*member)->key().size());
  const auto kind = kind_by_name<TransactionErrorKind>(kTransactionKinds, name);
  if (!kind) return unknown_variant(name);
  if (!has_payload(*kind))
    return fail(fmt::format("invalid type: a variant with data, expected unit variant `{}`", name));
  error.kind = *kind;
  const auto& payload = (*member)->value();

  if (*kind == TransactionErrorKind::InstructionError) {
    if (!payload.is_array()) return json::invalid_type_of(payload, "tuple variant TransactionError::InstructionError");
    const auto& pair = payload.get_array();
    // Must come before pair[0] and pair[1], which need both elements to exist.
    if (pair.size() != 2) {
      return fail(fmt::format(
          "invalid length {}, expected tuple variant TransactionError::InstructionError with 2 elements", pair.size()));
    }
    // Read before the instruction part, so when both elements are bad the index's error is the one
    // reported.
    const auto index = json::read_u8(pair[0]);
    if (!index) return tl::unexpected(index.error());
    // For [2,{"Custom":1}] this yields kind Custom with custom_code 1, and index becomes 2. Its
    // error is passed up without added context.
    auto instruction = read_instruction_error(pair[1]);
    if (!instruction) return tl::unexpected(instruction.error());
    error.index = *index;
    error.instruction = std::move(*instruction);
    return error;
  }
  if (has_account_index(*kind)) {
    if (!payload.is_object())
      return json::invalid_type_of(payload, fmt::format("struct variant TransactionError::{}", name));
    // Only account_index is looked up; unlike the outer object, this one isn't limited to a single
    // member.
    const auto index_value = json::required_member(payload.get_object(), "account_index");
    if (!index_value) return tl::unexpected(index_value.error());
    const auto index = json::read_u8(**index_value);
    if (!index) return tl::unexpected(index.error());
    error.index = *index;
    return error;
  }
  // The has_payload check and the two branches above leave a single kind, whose payload is a bare
  // number: {"DuplicateInstruction":3} sets index to 3. A kind newly added to has_payload without
  // a branch of its own would fall through and be read as a bare index too.
  const auto index = json::read_u8(payload);  // DuplicateInstruction
  if (!index) return tl::unexpected(index.error());
  error.index = *index;
  return error;
}

}  // namespace ds::rpc
