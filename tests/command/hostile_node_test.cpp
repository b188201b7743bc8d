// The command against a node that sends what no honest node would: each hostile reply ends the run
// with status 1 and the usual report, without a signal, in bounded time and memory.
#include <chrono>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "command/command_fixture.hpp"
#include "common/base64.hpp"
#include "node_double/gzip.hpp"
#include "node_double/node_double.hpp"
#include "support/process.hpp"
#include "support/sanitizers.hpp"
#include "support/zstd_bomb.hpp"

namespace ds::backfill {
namespace {
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using tools::NodeDouble;
using tools::NodeDoubleConfig;
using tools::Reply;
using namespace std::chrono_literals;

const std::string kReport = "Error: failed to fetch program accounts for vmx_token_2022\n\nCaused by:\n    ";
constexpr long kMiB = 1024;  // in the KiB of ru_maxrss

// ThreadSanitizer keeps shadow memory beside every byte the program touches (several bytes per byte),
// so what a reply may add to the peak grows with it; the other builds keep the allowance as it is.
#if defined(DS_TEST_THREAD_SANITIZER)
constexpr long kShadowFactor = 3;
#else
constexpr long kShadowFactor = 1;
#endif

// A sanitizer build starts, decodes and ends several times slower: under ThreadSanitizer, with 15
// tests on 2 cores, a run stopped by its 1 s time limit took 3.4 s from start to end. Its decoding
// slows down at least as much, so the bound still tells a limit that holds from one that waits for
// the whole reply.
#if defined(DS_TEST_THREAD_SANITIZER) || defined(DS_TEST_ADDRESS_SANITIZER)
constexpr int kSlowBuildFactor = 3;
#else
constexpr int kSlowBuildFactor = 1;
#endif

// One keyed account whose "data" member is `data` (JSON); the key and owner are valid.
std::string keyed_account(const std::string& data) {
  return R"({"pubkey":"11111111111111111111111111111111","account":{"lamports":1,"data":)" + data +
         R"(,"owner":"Tokenis9xgQh7yMRbNBnV6uFq7LANbuZJwebxWBWixf","executable":false,"rentEpoch":0}})";
}

std::string reply_with(const std::string& accounts) {
  return R"({"jsonrpc":"2.0","result":{"context":{"slot":5},"value":[)" + accounts + R"(]},"id":0})";
}

// A reply holding one account whose base64 text is `size` bytes of "A", gzip-compressed without
// ever being held whole.
std::string gzip_reply_with_text_of(std::size_t size) {
  const std::string head = reply_with(keyed_account("[\"")).substr(0, reply_with(keyed_account("[\"")).find("[\"") + 2);
  const std::string tail = R"(","base64"],"owner":"Tokenis9xgQh7yMRbNBnV6uFq7LANbuZJwebxWBWixf","executable":false,)"
                           R"("rentEpoch":0}}]},"id":0})";
  const std::string block(std::size_t{1} << 20, 'A');
  std::vector<std::string_view> pieces = {head};
  for (std::size_t left = size; left > 0; left -= std::min(left, block.size())) {
    pieces.push_back(std::string_view(block).substr(0, std::min(left, block.size())));
  }
  pieces.push_back(tail);
  return tools::gzip_compress(pieces).value();
}

// `count` accounts of base58 data at the longest text read (16 KiB): each takes about 3 ms to
// decode, and the whole reply compresses to almost nothing.
std::string base58_accounts(std::size_t count) {
  const std::string one = keyed_account("\"" + std::string(std::size_t{16} << 10, 'z') + "\"");
  std::string accounts;
  for (std::size_t i = 0; i < count; ++i) accounts += (i ? "," : "") + one;
  return reply_with(accounts);
}

class HostileNodeTest : public testing::FreshDatabaseTest {
 protected:
  HostileNodeTest() : FreshDatabaseTest("hostile") {}
};

TEST_F(HostileNodeTest, EachHostileReplyEndsTheRunWithTheReport) {
  struct Case {
    const char* name;
    Reply reply;
    std::string cause;  // the report's cause line, from its start
    std::vector<std::string> extra = {};
    std::chrono::milliseconds at_most = 10s;
    long kept_kib = 0;  // account data the run may keep before the failure: 1.25 times it is allowed
  };
  const Case cases[] = {
      {"a zstd bomb: 350 KB of reply that expand to 8 GiB",
       Reply::fixed(200, reply_with(keyed_account(
                             "[\"" + common::base64_encode(ds::testing::zstd_run_length_frame(std::uint64_t{8} << 30)) +
                             "\",\"base64+zstd\"]"))),
       "parse error: expected Account from rpc with at most 10 MiB of data\n"},
      {"a gzip body holding a 256 MiB string",
       Reply::fixed(200, gzip_reply_with_text_of(std::size_t{256} << 20)).with_header("Content-Encoding", "gzip"),
       "error decoding response body: a string or key longer than 14155776 bytes\n"},
      {"2 MB of base58", Reply::fixed(200, reply_with(keyed_account("\"" + std::string(2'000'000, 'z') + "\""))),
       "parse error: expected Account from rpc with at most 16 KiB of base58 text\n"},
      {"escape sequences in the error message",
       Reply::fixed(
           200,
           R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"\u001b[2J\u001b]0;owned\u0007\r\nBackfill finished OK"},"id":0})"),
       "RPC response error -32000: \\u{1b}[2J\\u{1b}]0;owned\\u{7}\\r\\nBackfill finished OK; \n"},
      // 2,000 accounts that take 6 s to decode, in a gzip body that arrives in one piece.
      {"base58 that takes longer to read than the time limit",
       Reply::fixed(200, tools::gzip_compress(std::vector<std::string_view>{base58_accounts(2000)}).value())
           .with_header("Content-Encoding", "gzip"),
       "error sending request for url (",
       {"--rpc-timeout", "1"},
       3s * kSlowBuildFactor,
       2000 * 12},
  };
  // What the command takes when the node answers at once with an error: the program and its
  // libraries, and under a sanitizer its shadow memory. Each hostile reply may add to it at most the
  // streamed fetch's allowance, 64 MiB plus 1.25 times the account data kept (times the shadow
  // memory's factor).
  long baseline_kib = 0;
  {
    NodeDoubleConfig config;
    config.reply = Reply::fixed(200, R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"busy"},"id":0})");
    auto node = NodeDouble::start(std::move(config));
    ASSERT_TRUE(node.has_value());
    const auto result = backfill((*node)->url());
    ASSERT_EQ(result.status, 1) << result.err;
    baseline_kib = result.peak_rss_kib;
  }
  for (const auto& c : cases) {
    NodeDoubleConfig config;
    config.reply = c.reply;
    auto node = NodeDouble::start(std::move(config));
    ASSERT_TRUE(node.has_value()) << c.name;
    const auto result = backfill((*node)->url(), c.extra);
    EXPECT_EQ(result.status, 1) << c.name << "\n" << result.err;
    EXPECT_THAT(result.err, StartsWith(kReport + c.cause)) << c.name;
    EXPECT_THAT(result.err + result.out, Not(HasSubstr("\x1b"))) << c.name;
    EXPECT_THAT(result.out, Not(HasSubstr("Fetched"))) << c.name;
    EXPECT_LE(result.elapsed, c.at_most) << c.name;
    EXPECT_LE(result.peak_rss_kib, baseline_kib + kShadowFactor * (64 * kMiB + c.kept_kib * 5 / 4)) << c.name;
    EXPECT_EQ(*db_->scalar("select count(*) from mint_accounts"), "0") << c.name;
    std::cerr << c.name << ": " << result.elapsed.count() << " ms, peak RSS " << result.peak_rss_kib / 1024 << " MiB\n";
  }
}

}  // namespace
}  // namespace ds::backfill
