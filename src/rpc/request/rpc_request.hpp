#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace ds::rpc {

/// The node methods the client can call, in their fixed order (0 is `Custom`).
enum class RpcMethod : std::uint8_t {
  Custom,
  DeregisterNode,
  GetAccountInfo,
  GetBalance,
  GetBlock,
  GetBlockHeight,
  GetBlockProduction,
  GetBlocks,
  GetBlocksWithLimit,
  GetBlockTime,
  GetClusterNodes,
  GetEpochInfo,
  GetEpochSchedule,
  GetFeeForMessage,
  GetFirstAvailableBlock,
  GetGenesisHash,
  GetHealth,
  GetIdentity,
  GetInflationGovernor,
  GetInflationRate,
  GetInflationReward,
  GetLargestAccounts,
  GetLatestBlockhash,
  GetLeaderSchedule,
  GetMaxRetransmitSlot,
  GetMaxShredInsertSlot,
  GetMinimumBalanceForRentExemption,
  GetMultipleAccounts,
  GetProgramAccounts,
  GetRecentPerformanceSamples,
  GetRecentPrioritizationFees,
  GetHighestSnapshotSlot,
  GetSignaturesForAddress,
  GetSignatureStatuses,
  GetSlot,
  GetSlotLeader,
  GetSlotLeaders,
  GetStorageTurn,
  GetStorageTurnRate,
  GetSlotsPerSegment,
  GetStakeMinimumDelegation,
  GetStoragePubkeysForSlot,
  GetSupply,
  GetTokenAccountBalance,
  GetTokenAccountsByDelegate,
  GetTokenAccountsByOwner,
  GetTokenLargestAccounts,
  GetTokenSupply,
  GetTransaction,
  GetTransactionCount,
  GetVersion,
  GetVoteAccounts,
  IsBlockhashValid,
  MinimumLedgerSlot,
  RegisterNode,
  RequestAirdrop,
  SendTransaction,
  SimulateTransaction,
  SignVote,
  SubmitCrossChainDeposit,
  SubmitCrossChainCompleteSwap,
  SubmitCrossChainCompleteWithdrawal,
  SubmitCrossChainClaim,
  SubmitCrossChainMessage,
  GetCrossChainMessageSignatures,
  GetBlsMerkleRootSignatures,
  GetBlsMerkleRoot,
  GetBlsMerkleProof,
  GetCrossChainInfo,
  GetCrossChainSignatures,
  GetEpochValidators,
  SendInboundRequest,
  GetProgramAccountsV2
};

/// Number of `RpcMethod` variants.
inline constexpr std::size_t kRpcMethodCount = 73;

/// One JSON-RPC request kind: a fixed method, or `Custom` with a caller-supplied method text.
/// A small value, copied freely. The text of a `Custom` request is not owned: it must outlive the
/// value (in practice a string constant).
class RpcRequest {
 public:
  /// A fixed method. `RpcMethod::Custom` here gives a custom request with an empty method text.
  constexpr RpcRequest(RpcMethod method) noexcept : method_(method) {}  // NOLINT(google-explicit-constructor)
  /// A `Custom` request whose method text is `method`, used verbatim; `method` must outlive it.
  static constexpr RpcRequest custom(std::string_view method) noexcept {
    RpcRequest r(RpcMethod::Custom);
    r.custom_ = method;
    return r;
  }

  [[nodiscard]] constexpr RpcMethod method() const noexcept { return method_; }
  /// The `method` field of a `Custom` request; empty for fixed methods.
  [[nodiscard]] constexpr std::string_view custom_method() const noexcept { return custom_; }

  /// The method name written on the wire: the variant name with a lower-case first letter, or the
  /// `Custom` text verbatim. The view lives as long as the program (or the `Custom` text).
  [[nodiscard]] std::string_view method_name() const noexcept;
  /// The diagnostic form: the variant name ("GetProgramAccounts"); for `Custom`,
  /// `Custom { method: "..." }` with the text quoted and escaped.
  [[nodiscard]] std::string debug_string() const;

  friend constexpr bool operator==(const RpcRequest& a, const RpcRequest& b) noexcept {
    return a.method_ == b.method_ && a.custom_ == b.custom_;
  }

 private:
  RpcMethod method_;
  std::string_view custom_;
};

/// The variant name of `method` ("Custom", "GetProgramAccounts", ...).
[[nodiscard]] std::string_view variant_name(RpcMethod method) noexcept;

/// The text form of a request: its method name (see `RpcRequest::method_name`).
[[nodiscard]] std::string to_string(const RpcRequest& request);

/// Builds the JSON-RPC 2.0 request object with members in the order jsonrpc, id, method, params.
/// `id` is written as an unsigned integer (all 64 bits, never a float); `params` is taken over
/// unchanged (its shape is the caller's concern). Cannot fail.
[[nodiscard]] boost::json::object build_request_json(RpcRequest request, std::uint64_t id, boost::json::value params);

}  // namespace ds::rpc
