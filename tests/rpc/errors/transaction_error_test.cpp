/*
 * Checks transaction, instruction and signer errors against their names, display texts, debug
 * forms and JSON wire forms. One table of transaction kinds drives two tests: the row index
 * becomes the enum value, sample gives that kind fixed payloads, and fill writes the same payloads
 * into the expected text. Those payload values therefore have to change together. Hand-written
 * JSON covers the forms the reader accepts and refuses, while instruction kinds are walked by
 * number up to their declared count.
 */
#include "rpc/errors/transaction_error.hpp"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "rpc/errors/signer_error.hpp"

namespace {

using ds::rpc::InstructionError;
using ds::rpc::InstructionErrorKind;
using ds::rpc::TransactionError;
using ds::rpc::TransactionErrorKind;

struct KindRow {
  // Cast straight to TransactionErrorKind, so it has to equal the enumerator's numeric value; a
  // wrong number compares the row with another kind.
  int index;
  const char* name;
  const char* display;  // with payloads 7 (instruction / account index) and Custom(1)
};

// Every transaction error kind in order, with its wire name and display text. The four kinds that
// carry data are shown with index 7 (and, for InstructionError, Custom code 1).
const std::vector<KindRow> kTransactionKinds = {
    {0, "AccountInUse", "Account in use"},
    {1, "AccountLoadedTwice", "Account loaded twice"},
    {2, "AccountNotFound", "Attempt to debit an account but found no record of a prior credit."},
    {3, "ProgramAccountNotFound", "Attempt to load a program that does not exist"},
    {4, "InsufficientFundsForFee", "Insufficient funds for fee"},
    {5, "InvalidAccountForFee", "This account may not be used to pay transaction fees"},
    {6, "AlreadyProcessed", "This transaction has already been processed"},
    {7, "BlockhashNotFound", "Blockhash not found"},
    {8, "InstructionError", "Error processing Instruction {0}: {1}"},
    {9, "CallChainTooDeep", "Loader call chain is too deep"},
    {10, "MissingSignatureForFee", "Transaction requires a fee but has no signature present"},
    {11, "InvalidAccountIndex", "Transaction contains an invalid account reference"},
    {12, "SignatureFailure", "Transaction did not pass signature verification"},
    {13, "InvalidProgramForExecution", "This program may not be used for executing instructions"},
    {14, "SanitizeFailure", "Transaction failed to sanitize accounts offsets correctly"},
    {15, "ClusterMaintenance", "Transactions are currently disabled due to cluster maintenance"},
    {16, "AccountBorrowOutstanding", "Transaction processing left an account with an outstanding borrowed reference"},
    {17, "WouldExceedMaxBlockCostLimit", "Transaction would exceed max Block Cost Limit"},
    {18, "UnsupportedVersion", "Transaction version is unsupported"},
    {19, "InvalidWritableAccount", "Transaction loads a writable account that cannot be written"},
    {20, "WouldExceedMaxAccountCostLimit", "Transaction would exceed max account limit within the block"},
    {21, "WouldExceedAccountDataBlockLimit", "Transaction would exceed account data limit within the block"},
    {22, "TooManyAccountLocks", "Transaction locked too many accounts"},
    {23, "InvalidRentPayingAccount", "Transaction leaves an account with a lower balance than rent-exempt minimum"},
    {24, "WouldExceedMaxVoteCostLimit", "Transaction would exceed max Vote Cost Limit"},
    {25, "WouldExceedAccountDataTotalLimit", "Transaction would exceed total account data limit"},
    {26, "DuplicateInstruction", "Transaction contains a duplicate instruction ({0}) that is not allowed"},
    {27, "InsufficientFundsForRent",
     "Transaction results in an account ({account_index}) with insufficient funds for rent"},
    {28, "MaxLoadedAccountsDataSizeExceeded", "Transaction exceeded max loaded accounts data size cap"},
    {29, "InvalidLoadedAccountsDataSizeLimit",
     "LoadedAccountsDataSizeLimit set for transaction must be greater than 0."},
    {30, "ResanitizationNeeded", "ResanitizationNeeded"},
    {31, "ProgramExecutionTemporarilyRestricted",
     "Execution of the program referenced by account at index {account_index} is temporarily restricted."},
    {32, "UnbalancedTransaction", "Sum of account balances before and after transaction do not match"},
    {33, "ProgramCacheHitMaxLimit", "Program cache hit max limit"},
    {34, "InvalidOpenIdSignature", "Invalid OpenID signature"},
    {35, "InvalidOpenIdZKSignature", "Invalid OpenID ZK signature"},
    {36, "SessionKeyExpired", "Signature session expired"},
    {37, "UnsupportedProgramUpdateInBatchedTransaction",
     "Transaction either changed program or allocated more data which is not allowed in batched transaction"},
};

// Sets every payload field whatever the kind, so one helper serves the whole table. Kinds without
// a payload must leave these values out of their text.
TransactionError sample(TransactionErrorKind kind) {
  TransactionError error;
  error.kind = kind;
  error.index = 7;
  error.instruction.kind = InstructionErrorKind::Custom;
  error.instruction.custom_code = 1;
  return error;
}

// The display text of the table with its placeholders filled as `sample` fills them.
std::string fill(std::string_view text) {
  std::string out;
  // Each pass removes at least one character from the front, so the loop ends, and an empty text
  // gives an empty result. For example, "Error processing Instruction {0}: {1}" becomes "Error
  // processing Instruction 7: custom program error: 0x1".
  while (!text.empty()) {
    if (text.starts_with("{0}")) {
      out += '7';
      text.remove_prefix(3);
    } else if (text.starts_with("{account_index}")) {
      out += '7';
      // 15 is the length of "{account_index}" with its braces; it must change with the
      // placeholder, or characters would be lost or left behind.
      text.remove_prefix(15);
    } else if (text.starts_with("{1}")) {
      out += "custom program error: 0x1";
      text.remove_prefix(3);
    } else {
      out += text.front();
      text.remove_prefix(1);
    }
  }
  return out;
}

TEST(TransactionError, EveryKindHasItsNameAndDisplayText) {
  // Fails when a kind is added to the enum and its count without a row here, a gap the loop below
  // could not notice.
  ASSERT_EQ(kTransactionKinds.size(), ds::rpc::kTransactionErrorKindCount);
  for (const auto& row : kTransactionKinds) {
    const auto kind = static_cast<TransactionErrorKind>(row.index);
    EXPECT_EQ(ds::rpc::kind_name(kind), row.name);
    EXPECT_EQ(ds::rpc::to_string(sample(kind)), fill(row.display)) << row.name;
  }
}

TEST(TransactionError, EveryKindRoundTripsThroughItsWireForm) {
  for (const auto& row : kTransactionKinds) {
    const auto error = sample(static_cast<TransactionErrorKind>(row.index));
    const auto wire = ds::rpc::to_json(error);
    // Goes through real JSON text instead of handing the value straight back, so the reader meets
    // numbers and strings as the parser stores them.
    const auto back = ds::rpc::read_transaction_error(boost::json::parse(boost::json::serialize(wire)));
    ASSERT_TRUE(back.has_value()) << row.name << ": " << back.error().message();
    // Kinds without payload carry none after the trip.
    const bool payload = wire.is_object();
    EXPECT_EQ(back->kind, error.kind);
    // An object as wire form marks a kind with a payload. A bare string has no room for the index,
    // so 7 cannot be expected back there.
    if (payload) {
      EXPECT_EQ(back->index, 7) << row.name;
    }
  }
}

struct WireCase {
  const char* json;
  std::string debug;  // empty: the reader must refuse it
};

TEST(TransactionError, ReadsTheWireFormsAndRefusesEverythingElse) {
  // Names must match exactly, so a different case or a trailing space is refused. A kind with a
  // payload may not come as a bare string, a kind without one may not come as an object, and an
  // object must have exactly one member. The numbers sit just outside their ranges: 256 and -1 for
  // a byte index, and 4294967296, which is 2^32, for a 32-bit custom code.
  const std::vector<WireCase> cases = {
      {R"("AccountInUse")", "AccountInUse"},
      {R"({"InstructionError":[0,{"Custom":1}]})", "InstructionError(0, Custom(1))"},
      {R"({"InstructionError":[2,"InvalidAccountData"]})", "InstructionError(2, InvalidAccountData)"},
      {R"({"InstructionError":[1,{"BorshIoError":"eof"}]})", "InstructionError(1, BorshIoError(\"eof\"))"},
      {R"({"DuplicateInstruction":3})", "DuplicateInstruction(3)"},
      {R"({"InsufficientFundsForRent":{"account_index":2}})", "InsufficientFundsForRent { account_index: 2 }"},
      {R"({"ProgramExecutionTemporarilyRestricted":{"account_index":5}})",
       "ProgramExecutionTemporarilyRestricted { account_index: 5 }"},
      {R"("accountInUse")", ""},
      {R"("AccountInUse ")", ""},
      {R"("NoSuchKind")", ""},
      {R"({"NoSuchKind":1})", ""},
      {R"({})", ""},
      {R"({"DuplicateInstruction":3,"AccountInUse":null})", ""},
      {R"({"AccountInUse":null})", ""},
      {R"("InstructionError")", ""},
      {R"({"DuplicateInstruction":256})", ""},
      {R"({"DuplicateInstruction":-1})", ""},
      {R"({"InstructionError":[0]})", ""},
      {R"({"InstructionError":[0,"Custom"]})", ""},
      {R"({"InstructionError":[0,{"Custom":4294967296}]})", ""},
      {R"({"InstructionError":[0,"custom"]})", ""},
      {R"({"InsufficientFundsForRent":2})", ""},
      {R"({"InsufficientFundsForRent":{}})", ""},
      {"5", ""},
      {"null", ""},
      {R"(["AccountInUse"])", ""},
  };
  for (const auto& c : cases) {
    const auto read = ds::rpc::read_transaction_error(boost::json::parse(c.json));
    if (c.debug.empty()) {
      EXPECT_FALSE(read.has_value()) << c.json;
    } else {
      ASSERT_TRUE(read.has_value()) << c.json << ": " << read.error().message();
      EXPECT_EQ(ds::rpc::debug_string(*read), c.debug) << c.json;
      // An accepted form must be written back character for character, so the JSON in these rows
      // has to stay compact, without spaces between tokens.
      EXPECT_EQ(boost::json::serialize(ds::rpc::to_json(*read)), c.json);
    }
  }
}

TEST(TransactionError, RefusalsNameTheProblem) {
  // An unknown name is repeated in the message, while a value of the wrong JSON type is reported
  // by its type together with the enum expected.
  EXPECT_EQ(ds::rpc::read_transaction_error(boost::json::parse(R"("Nope")")).error().message(),
            "unknown variant `Nope`");
  EXPECT_EQ(ds::rpc::read_transaction_error(boost::json::parse("5")).error().message(),
            "invalid type: integer `5`, expected enum TransactionError");
}

TEST(InstructionError, TellingDisplayTexts) {
  // The code shows only in the text of Custom and the string only in that of BorshIoError, so the
  // other calls can rely on the defaults.
  const auto make = [](InstructionErrorKind kind, std::uint32_t code = 0, std::string text = {}) {
    return InstructionError{kind, code, std::move(text)};
  };
  EXPECT_EQ(ds::rpc::to_string(make(InstructionErrorKind::GenericError)), "generic instruction error");
  EXPECT_EQ(ds::rpc::to_string(make(InstructionErrorKind::InvalidAccountData)), "invalid account data for instruction");
  EXPECT_EQ(ds::rpc::to_string(make(InstructionErrorKind::UninitializedAccount)),
            "instruction requires an initialized account");
  EXPECT_EQ(ds::rpc::to_string(make(InstructionErrorKind::Custom, 1)), "custom program error: 0x1");
  // Custom codes are shown in lowercase hexadecimal without padding: 6000 is 4096 + 7*256 + 7*16,
  // hence 0x1770. The next check uses the largest 32-bit value, which must not turn negative or be
  // cut.
  EXPECT_EQ(ds::rpc::to_string(make(InstructionErrorKind::Custom, 6000)), "custom program error: 0x1770");
  EXPECT_EQ(ds::rpc::to_string(make(InstructionErrorKind::Custom, 0xffffffff)), "custom program error: 0xffffffff");
  EXPECT_EQ(ds::rpc::to_string(make(InstructionErrorKind::InvalidError)), "program returned invalid error code");
  EXPECT_EQ(ds::rpc::to_string(make(InstructionErrorKind::CallDepth)), "Cross-program invocation call depth too deep");
  EXPECT_EQ(ds::rpc::to_string(make(InstructionErrorKind::BorshIoError, 0, "unexpected eof")),
            "Failed to serialize or deserialize account data: unexpected eof");
  EXPECT_EQ(ds::rpc::to_string(make(InstructionErrorKind::BuiltinProgramsMustConsumeComputeUnits)),
            "Builtin programs must consume compute units");
}

TEST(InstructionError, EveryKindHasADistinctTextAndRoundTrips) {
  std::set<std::string> names;
  std::set<std::string> texts;
  // Counting from 0 to the declared count visits each kind only as long as the enumerators are
  // numbered without gaps.
  for (std::size_t i = 0; i < ds::rpc::kInstructionErrorKindCount; ++i) {
    // Both payloads are filled in for each kind, so Custom and BorshIoError have something to lose
    // on the way through JSON.
    const InstructionError error{static_cast<InstructionErrorKind>(i), 42, "x"};
    const auto text = ds::rpc::to_string(error);
    EXPECT_FALSE(text.empty()) << i;
    texts.insert(text);
    names.insert(std::string(ds::rpc::kind_name(error.kind)));
    const auto back = ds::rpc::read_instruction_error(ds::rpc::to_json(error));
    ASSERT_TRUE(back.has_value()) << i;
    EXPECT_EQ(back->kind, error.kind);
    // Comparing texts covers the payload too: a lost code would change "custom program error:
    // 0x2a", since 42 is 0x2a.
    EXPECT_EQ(ds::rpc::to_string(*back), text);
  }
  // A set drops duplicates, so reaching the full count proves that no two kinds share a name or a
  // text.
  EXPECT_EQ(names.size(), ds::rpc::kInstructionErrorKindCount);
  EXPECT_EQ(texts.size(), ds::rpc::kInstructionErrorKindCount);
  // Distinct names could still belong to the wrong kinds, so three of them are tied to their
  // enumerators by hand.
  EXPECT_EQ(ds::rpc::kind_name(InstructionErrorKind::BuiltinProgramsMustConsumeComputeUnits),
            "BuiltinProgramsMustConsumeComputeUnits");
  EXPECT_EQ(ds::rpc::kind_name(InstructionErrorKind::Custom), "Custom");
  EXPECT_EQ(ds::rpc::kind_name(InstructionErrorKind::BorshIoError), "BorshIoError");
}

TEST(SignerError, DisplayTexts) {
  using ds::rpc::SignerError;
  using ds::rpc::SignerErrorKind;
  // The default text "why" is given to kinds that do not show it as well, so a row fails if the
  // text appears where it should not.
  const auto make = [](SignerErrorKind kind, std::string text = "why") {
    SignerError e;
    e.kind = kind;
    e.text = std::move(text);
    return e;
  };
  // Custom, Connection and InvalidInput put the text after a prefix, Protocol and UserCancel show
  // it alone, and the others ignore it. TransactionError and PresignerError give only a general
  // phrase, without the error nested in them.
  const std::vector<std::pair<SignerErrorKind, std::string>> rows = {
      {SignerErrorKind::KeypairPubkeyMismatch, "keypair-pubkey mismatch"},
      {SignerErrorKind::NotEnoughSigners, "not enough signers"},
      {SignerErrorKind::TransactionError, "transaction error"},
      {SignerErrorKind::Custom, "custom error: why"},
      {SignerErrorKind::PresignerError, "presigner error"},
      {SignerErrorKind::Connection, "connection error: why"},
      {SignerErrorKind::InvalidInput, "invalid input: why"},
      {SignerErrorKind::NoDeviceFound, "no device found"},
      {SignerErrorKind::Protocol, "why"},
      {SignerErrorKind::UserCancel, "why"},
      {SignerErrorKind::TooManySigners, "too many signers"},
  };
  for (const auto& [kind, text] : rows) EXPECT_EQ(ds::rpc::to_string(make(kind)), text);
  EXPECT_EQ(ds::rpc::to_string(ds::rpc::PresignerError::VerificationFailure),
            "pre-generated signature cannot verify data");
  // The debug form puts the text in quotes and escapes a quote inside it, so a"b appears with a
  // backslash before the inner quote.
  EXPECT_EQ(ds::rpc::debug_string(make(SignerErrorKind::Custom, "a\"b")), "Custom(\"a\\\"b\")");
  // make does not set the nested presigner error, so this also fixes VerificationFailure as its
  // default. Unlike the display text, the debug form does show the nested error.
  EXPECT_EQ(ds::rpc::debug_string(make(SignerErrorKind::PresignerError)), "PresignerError(VerificationFailure)");
}

}  // namespace
