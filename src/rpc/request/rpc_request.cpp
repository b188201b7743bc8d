/*
 * Maps a request kind to its texts and to the JSON-RPC object that carries it. Two tables indexed
 * by the numeric value of `RpcMethod` hold the diagnostic names and the wire names, while a custom
 * request supplies its wire name from its own text. The JSON builder and `to_string` both go
 * through `method_name()`, so they agree on the name. A new method needs its enumerator, the count
 * and an entry in both tables, all at the same position.
 */
#include "rpc/request/rpc_request.hpp"

#include "common/debug_format.hpp"

namespace ds::rpc {
namespace {

// Indexed by enum value: `GetBalance` is enumerator 3 and entry 3 here. A surplus entry does not
// compile, but a lacking one leaves an empty view at the end, and a misplaced one mislabels
// methods without any compile error.
constexpr std::array<std::string_view, kRpcMethodCount> kVariantNames = {
    "Custom",
    "DeregisterNode",
    "GetAccountInfo",
    "GetBalance",
    "GetBlock",
    "GetBlockHeight",
    "GetBlockProduction",
    "GetBlocks",
    "GetBlocksWithLimit",
    "GetBlockTime",
    "GetClusterNodes",
    "GetEpochInfo",
    "GetEpochSchedule",
    "GetFeeForMessage",
    "GetFirstAvailableBlock",
    "GetGenesisHash",
    "GetHealth",
    "GetIdentity",
    "GetInflationGovernor",
    "GetInflationRate",
    "GetInflationReward",
    "GetLargestAccounts",
    "GetLatestBlockhash",
    "GetLeaderSchedule",
    "GetMaxRetransmitSlot",
    "GetMaxShredInsertSlot",
    "GetMinimumBalanceForRentExemption",
    "GetMultipleAccounts",
    "GetProgramAccounts",
    "GetRecentPerformanceSamples",
    "GetRecentPrioritizationFees",
    "GetHighestSnapshotSlot",
    "GetSignaturesForAddress",
    "GetSignatureStatuses",
    "GetSlot",
    "GetSlotLeader",
    "GetSlotLeaders",
    "GetStorageTurn",
    "GetStorageTurnRate",
    "GetSlotsPerSegment",
    "GetStakeMinimumDelegation",
    "GetStoragePubkeysForSlot",
    "GetSupply",
    "GetTokenAccountBalance",
    "GetTokenAccountsByDelegate",
    "GetTokenAccountsByOwner",
    "GetTokenLargestAccounts",
    "GetTokenSupply",
    "GetTransaction",
    "GetTransactionCount",
    "GetVersion",
    "GetVoteAccounts",
    "IsBlockhashValid",
    "MinimumLedgerSlot",
    "RegisterNode",
    "RequestAirdrop",
    "SendTransaction",
    "SimulateTransaction",
    "SignVote",
    "SubmitCrossChainDeposit",
    "SubmitCrossChainCompleteSwap",
    "SubmitCrossChainCompleteWithdrawal",
    "SubmitCrossChainClaim",
    "SubmitCrossChainMessage",
    "GetCrossChainMessageSignatures",
    "GetBlsMerkleRootSignatures",
    "GetBlsMerkleRoot",
    "GetBlsMerkleProof",
    "GetCrossChainInfo",
    "GetCrossChainSignatures",
    "GetEpochValidators",
    "SendInboundRequest",
    "GetProgramAccountsV2",
};

// Same order as `kVariantNames`. Entry 0 only keeps the indexes aligned: `method_name()` answers
// for `Custom` before it reaches this table.
constexpr std::array<std::string_view, kRpcMethodCount> kMethodNames = {
    "",
    "deregisterNode",
    "getAccountInfo",
    "getBalance",
    "getBlock",
    "getBlockHeight",
    "getBlockProduction",
    "getBlocks",
    "getBlocksWithLimit",
    "getBlockTime",
    "getClusterNodes",
    "getEpochInfo",
    "getEpochSchedule",
    "getFeeForMessage",
    "getFirstAvailableBlock",
    "getGenesisHash",
    "getHealth",
    "getIdentity",
    "getInflationGovernor",
    "getInflationRate",
    "getInflationReward",
    "getLargestAccounts",
    "getLatestBlockhash",
    "getLeaderSchedule",
    "getMaxRetransmitSlot",
    "getMaxShredInsertSlot",
    "getMinimumBalanceForRentExemption",
    "getMultipleAccounts",
    "getProgramAccounts",
    "getRecentPerformanceSamples",
    "getRecentPrioritizationFees",
    "getHighestSnapshotSlot",
    "getSignaturesForAddress",
    "getSignatureStatuses",
    "getSlot",
    "getSlotLeader",
    "getSlotLeaders",
    "getStorageTurn",
    "getStorageTurnRate",
    "getSlotsPerSegment",
    "getStakeMinimumDelegation",
    "getStoragePubkeysForSlot",
    "getSupply",
    "getTokenAccountBalance",
    "getTokenAccountsByDelegate",
    "getTokenAccountsByOwner",
    "getTokenLargestAccounts",
    "getTokenSupply",
    "getTransaction",
    "getTransactionCount",
    "getVersion",
    "getVoteAccounts",
    "isBlockhashValid",
    "minimumLedgerSlot",
    "registerNode",
    "requestAirdrop",
    "sendTransaction",
    "simulateTransaction",
    "signVote",
    "submitCrossChainDeposit",
    "submitCrossChainCompleteSwap",
    "submitCrossChainCompleteWithdrawal",
    "submitCrossChainClaim",
    "submitCrossChainMessage",
    "getCrossChainMessageSignatures",
    "getBlsMerkleRootSignatures",
    "getBlsMerkleRoot",
    "getBlsMerkleProof",
    "getCrossChainInfo",
    "getCrossChainSignatures",
    "getEpochValidators",
    "sendInboundRequest",
    "getProgramAccountsV2",
};

}  // namespace

// The index is not range-checked, so `method` must be a declared enumerator (0 to 72).
std::string_view variant_name(RpcMethod method) noexcept { return kVariantNames[static_cast<std::size_t>(method)]; }

std::string_view RpcRequest::method_name() const noexcept {
  // Must come before the lookup, which would give an empty name for every custom request.
  if (method_ == RpcMethod::Custom) return custom_;
  return kMethodNames[static_cast<std::size_t>(method_)];
}

// Keeps apart what the wire name does not: a fixed `GetSlot` gives `GetSlot`, while a custom
// "getSlot" gives `Custom { method: "getSlot" }`.
std::string RpcRequest::debug_string() const {
  if (method_ != RpcMethod::Custom) return std::string(variant_name(method_));
  return "Custom { method: " + debug_quote(custom_) + " }";
}

// Copies the characters, so the result may outlive the text a custom request borrows.
std::string to_string(const RpcRequest& request) { return std::string(request.method_name()); }

// For example, `GetSlot` with id 7 and an empty array gives
// {"jsonrpc":"2.0","id":7,"method":"getSlot","params":[]}. Null params are still written, as
// "params":null.
boost::json::object build_request_json(RpcRequest request, std::uint64_t id, boost::json::value params) {
  boost::json::object object;
  // Room for all four members at once; the object keeps insertion order, so the order of the
  // emplace calls is the order on the wire.
  object.reserve(4);
  object.emplace("jsonrpc", "2.0");
  object.emplace("id", id);
  // The JSON string copies the name, so the object does not depend on the lifetime of a custom
  // text.
  object.emplace("method", request.method_name());
  object.emplace("params", std::move(params));
  return object;
}

}  // namespace ds::rpc
