/*
 * Pins down the method names sent to the node and the JSON-RPC envelope around them. A table maps
 * positions in the `RpcMethod` enumeration to wire names, and the first test derives the variant
 * name from each. `Custom` stands apart, as it carries its own text. The envelope tests compare
 * serialized text, so member order, null parameters and the exact digits of the id all count.
 */
#include "rpc/request/rpc_request.hpp"

#include <cctype>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/serialize.hpp>

namespace {

using ds::rpc::build_request_json;
using ds::rpc::RpcMethod;
using ds::rpc::RpcRequest;

// The node's method vocabulary, by position in the enumeration.
const std::vector<std::pair<int, const char*>> kMethods = {
    {1, "deregisterNode"},
    {2, "getAccountInfo"},
    {3, "getBalance"},
    {4, "getBlock"},
    {5, "getBlockHeight"},
    {6, "getBlockProduction"},
    {7, "getBlocks"},
    {8, "getBlocksWithLimit"},
    {9, "getBlockTime"},
    {10, "getClusterNodes"},
    {11, "getEpochInfo"},
    {12, "getEpochSchedule"},
    {13, "getFeeForMessage"},
    {14, "getFirstAvailableBlock"},
    {15, "getGenesisHash"},
    {16, "getHealth"},
    {17, "getIdentity"},
    {18, "getInflationGovernor"},
    {19, "getInflationRate"},
    {20, "getInflationReward"},
    {21, "getLargestAccounts"},
    {22, "getLatestBlockhash"},
    {23, "getLeaderSchedule"},
    {24, "getMaxRetransmitSlot"},
    {25, "getMaxShredInsertSlot"},
    {26, "getMinimumBalanceForRentExemption"},
    {27, "getMultipleAccounts"},
    {28, "getProgramAccounts"},
    {29, "getRecentPerformanceSamples"},
    {30, "getRecentPrioritizationFees"},
    {31, "getHighestSnapshotSlot"},
    {32, "getSignaturesForAddress"},
    {33, "getSignatureStatuses"},
    {34, "getSlot"},
    {35, "getSlotLeader"},
    {36, "getSlotLeaders"},
    {37, "getStorageTurn"},
    {38, "getStorageTurnRate"},
    {39, "getSlotsPerSegment"},
    {40, "getStakeMinimumDelegation"},
    {41, "getStoragePubkeysForSlot"},
    {42, "getSupply"},
    {43, "getTokenAccountBalance"},
    {44, "getTokenAccountsByDelegate"},
    {45, "getTokenAccountsByOwner"},
    {46, "getTokenLargestAccounts"},
    {47, "getTokenSupply"},
    {48, "getTransaction"},
    {49, "getTransactionCount"},
    {50, "getVersion"},
    {51, "getVoteAccounts"},
    {52, "isBlockhashValid"},
    {53, "minimumLedgerSlot"},
    {54, "registerNode"},
    {55, "requestAirdrop"},
    {56, "sendTransaction"},
    {57, "simulateTransaction"},
    {58, "signVote"},
    {59, "submitCrossChainDeposit"},
    {60, "submitCrossChainCompleteSwap"},
    {61, "submitCrossChainCompleteWithdrawal"},
    {62, "submitCrossChainClaim"},
    {63, "submitCrossChainMessage"},
    {64, "getCrossChainMessageSignatures"},
    {65, "getBlsMerkleRootSignatures"},
    {66, "getBlsMerkleRoot"},
    {67, "getBlsMerkleProof"},
    {68, "getCrossChainInfo"},
    {69, "getCrossChainSignatures"},
    {70, "getEpochValidators"},
    {71, "sendInboundRequest"},
    {72, "getProgramAccountsV2"},
};

TEST(RpcRequest, EveryFixedMethodHasItsWireNameAndVariantName) {
  // The table starts at 1 because position 0 is `Custom`, which has no fixed name; hence the one
  // extra. A method added to the enumeration without a row here fails at this line.
  ASSERT_EQ(kMethods.size() + 1, ds::rpc::kRpcMethodCount);
  for (const auto& [index, name] : kMethods) {
    // The cast ties each row to a numeric position, so inserting or reordering enumerators shifts
    // the names after that point and fails here.
    const RpcRequest request(static_cast<RpcMethod>(index));
    EXPECT_EQ(request.method_name(), name) << index;
    EXPECT_EQ(ds::rpc::to_string(request), name) << index;
    std::string variant = name;
    // The variant name is the wire name with its first letter raised, "getSlot" to "GetSlot". The
    // inner cast is needed because `toupper` is undefined for negative values other than EOF,
    // which a plain char can hold.
    variant[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(variant[0])));
    EXPECT_EQ(ds::rpc::variant_name(request.method()), variant) << index;
    EXPECT_EQ(request.debug_string(), variant) << index;
  }
}

TEST(RpcRequest, CustomUsesItsTextVerbatim) {
  // The text is kept byte for byte: empty, equal to a fixed method's name, with a space and
  // quotes, and even bytes that are not valid UTF-8.
  for (const char* text : {"", "getProgramAccounts", "my method \"x\"", "\xff\x01"}) {
    const auto request = RpcRequest::custom(text);
    EXPECT_EQ(request.method(), RpcMethod::Custom);
    EXPECT_EQ(request.method_name(), text);
    EXPECT_EQ(ds::rpc::to_string(request), text);
    EXPECT_EQ(ds::rpc::variant_name(request.method()), "Custom");
  }
  EXPECT_EQ(RpcRequest::custom("getSlot").debug_string(), "Custom { method: \"getSlot\" }");
  // The debug form escapes quotes inside the text, so `a"b` shows as `a\"b`, while `method_name()`
  // returns it unchanged.
  EXPECT_EQ(RpcRequest::custom("a\"b").debug_string(), "Custom { method: \"a\\\"b\" }");
  // Both send the same name, yet they are different requests: equality looks at the variant and
  // not just at the wire name.
  EXPECT_NE(RpcRequest::custom("getSlot"), RpcRequest(RpcMethod::GetSlot));
}

// `request` converts implicitly from a `RpcMethod`, so the rows below can name a fixed method
// directly or use `custom`.
struct EnvelopeCase {
  RpcRequest request;
  std::uint64_t id;
  boost::json::value params;
  std::string text;
};

TEST(BuildRequestJson, WritesMembersInOrderWithExactIds) {
  // The ids include the largest unsigned 64-bit value and 9007199254740993, which is 2^53 + 1 and
  // the first integer a double cannot hold; passing either through floating point would change its
  // digits. Null parameters are written as `null`, not left out, and an empty custom name stays an
  // empty string.
  const std::vector<EnvelopeCase> cases = {
      {RpcMethod::GetProgramAccounts, 0, boost::json::array{"x"},
       R"({"jsonrpc":"2.0","id":0,"method":"getProgramAccounts","params":["x"]})"},
      {RpcMethod::GetSlot, std::numeric_limits<std::uint64_t>::max(), nullptr,
       R"({"jsonrpc":"2.0","id":18446744073709551615,"method":"getSlot","params":null})"},
      {RpcMethod::GetHealth, 9007199254740993ull, boost::json::array{},
       R"({"jsonrpc":"2.0","id":9007199254740993,"method":"getHealth","params":[]})"},
      {RpcRequest::custom(""), 7, boost::json::array{1, "a"},
       R"({"jsonrpc":"2.0","id":7,"method":"","params":[1,"a"]})"},
      {RpcRequest::custom("getSlot"), 1, nullptr, R"({"jsonrpc":"2.0","id":1,"method":"getSlot","params":null})"},
  };
  for (const auto& c : cases) {
    const auto object = build_request_json(c.request, c.id, c.params);
    EXPECT_EQ(boost::json::serialize(object), c.text);
    // Either integer kind will do, but a double is refused even where its text would look right.
    ASSERT_TRUE(object.at("id").is_uint64() || object.at("id").is_int64());
  }
}

TEST(BuildRequestJson, KeyOrderHoldsForEveryMethod) {
  // Starts at 0, so `Custom` is covered here too. The expected text inserts `method_name()`
  // without escaping, which works as long as these names hold no quotes, backslashes or control
  // characters.
  for (std::size_t i = 0; i < ds::rpc::kRpcMethodCount; ++i) {
    const RpcRequest request(static_cast<RpcMethod>(i));
    const auto text = boost::json::serialize(build_request_json(request, 3, nullptr));
    EXPECT_EQ(text, std::string(R"({"jsonrpc":"2.0","id":3,"method":")") + std::string(request.method_name()) +
                        R"(","params":null})");
  }
}

}  // namespace
