#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "common/error.hpp"
#include "rpc/accounts/ui_account.hpp"
#include "rpc/errors/transaction_error.hpp"

namespace ds::rpc {

/// A blockhash and the last block height at which it is valid.
struct RpcBlockhash {
  std::string blockhash;
  std::uint64_t last_valid_block_height = 0;
  friend bool operator==(const RpcBlockhash&, const RpcBlockhash&) = default;
};

/// The encodings of return data; only "base64".
enum class UiReturnDataEncoding : std::uint8_t { Base64 };

/// Data a program returned: "programId" and "data" as [text, "base64"].
struct UiTransactionReturnData {
  std::string program_id;
  std::string data;
  UiReturnDataEncoding encoding = UiReturnDataEncoding::Base64;
  friend bool operator==(const UiTransactionReturnData&, const UiTransactionReturnData&) = default;
};

struct UiCompiledInstruction {
  std::uint64_t program_id_index = 0;
  std::vector<std::uint8_t> accounts;
  std::string data;
  std::optional<std::uint64_t> stack_height;
  friend bool operator==(const UiCompiledInstruction&, const UiCompiledInstruction&) = default;
};

struct ParsedInstruction {
  std::string program;
  std::string program_id;
  boost::json::value parsed;
  std::optional<std::uint64_t> stack_height;
  friend bool operator==(const ParsedInstruction&, const ParsedInstruction&) = default;
};

struct UiPartiallyDecodedInstruction {
  std::string program_id;
  std::vector<std::string> accounts;
  std::string data;
  std::optional<std::uint64_t> stack_height;
  friend bool operator==(const UiPartiallyDecodedInstruction&, const UiPartiallyDecodedInstruction&) = default;
};

/// Tried as ParsedInstruction, then as UiPartiallyDecodedInstruction.
struct UiParsedInstruction {
  std::variant<ParsedInstruction, UiPartiallyDecodedInstruction> value;
  friend bool operator==(const UiParsedInstruction&, const UiParsedInstruction&) = default;
};

/// Tried as UiCompiledInstruction, then as UiParsedInstruction.
struct UiInstruction {
  std::variant<UiCompiledInstruction, UiParsedInstruction> value;
  friend bool operator==(const UiInstruction&, const UiInstruction&) = default;
};

struct UiInnerInstructions {
  std::uint64_t index = 0;
  std::vector<UiInstruction> instructions;
  friend bool operator==(const UiInnerInstructions&, const UiInnerInstructions&) = default;
};

/// The outcome of a simulated transaction, as carried by a -32002 error's "data". Every member may
/// be absent or null.
struct RpcSimulateTransactionResult {
  std::optional<TransactionError> err;
  std::optional<std::vector<std::string>> logs;
  std::optional<std::vector<std::optional<UiAccount>>> accounts;
  std::optional<std::uint64_t> units_consumed;
  std::optional<UiTransactionReturnData> return_data;
  std::optional<std::vector<UiInnerInstructions>> inner_instructions;
  std::optional<RpcBlockhash> replacement_blockhash;
  friend bool operator==(const RpcSimulateTransactionResult&, const RpcSimulateTransactionResult&) = default;
};

/// Reads the object form of each record ("err", "logs", "accounts", "unitsConsumed",
/// "returnData", "innerInstructions", "replacementBlockhash"; unknown members ignored). Each
/// element of "accounts" is read by the same UiAccountReader as the program-accounts reply.
/// Fails with the reader's message; an instruction of no known form fails with the untagged-enum
/// message (rpc_simulate_transaction_result.cpp).
[[nodiscard]] Result<RpcSimulateTransactionResult> read_simulate_transaction_result(const boost::json::value& value);
[[nodiscard]] Result<UiInstruction> read_ui_instruction(const boost::json::value& value);

/// The debug form: RpcSimulateTransactionResult { err: None, logs: Some(["a"]), ... }.
[[nodiscard]] std::string debug_string(const RpcSimulateTransactionResult& result);

}  // namespace ds::rpc
