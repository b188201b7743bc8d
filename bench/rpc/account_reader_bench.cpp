#include <memory_resource>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/json/parse.hpp>

#include "chain/base58.hpp"
#include "common/base64.hpp"
#include "rpc/accounts/program_accounts_reader.hpp"
#include "rpc/accounts/ui_account_reader.hpp"
#include "rpc/http/reply_reader.hpp"
#include "rpc/json/sax_handler.hpp"

namespace {

constexpr std::size_t kDataBytes = 600;    // a mint with a metadata extension is a few hundred bytes
constexpr std::size_t kChunk = 16 * 1024;  // what one HTTP client write callback typically hands over

std::string account_text(std::mt19937& rng) {
  std::vector<std::uint8_t> data(kDataBytes);
  for (auto& b : data) b = static_cast<std::uint8_t>(rng());
  return R"({"lamports":)" + std::to_string(rng()) + R"(,"data":[")" + ds::common::base64_encode(data) +
         R"(","base64"],"owner":"Tokenis9xgQh7yMRbNBnV6uFq7LANbuZJwebxWBWixf","executable":false,"rentEpoch":18446744073709551615,"space":600})";
}

// A bare-array getProgramAccounts result of `n` keyed accounts.
std::string reply_text(std::size_t n) {
  std::mt19937 rng(3);
  std::string text = "[";
  for (std::size_t i = 0; i < n; ++i) {
    std::vector<std::uint8_t> key(32);
    for (auto& b : key) b = static_cast<std::uint8_t>(rng());
    if (i) text += ',';
    text += R"({"pubkey":")";
    text += ds::chain::encode_base58(key);
    text += R"(","account":)";
    text += account_text(rng);
    text += '}';
  }
  text += ']';
  return text;
}

// One account, read from its text and decoded into an Account.
void BM_ReadAccount(benchmark::State& state) {
  std::mt19937 rng(1);
  const std::string text = account_text(rng);
  ds::rpc::UiAccountReader reader;
  for (auto _ : state) {
    reader.reset();
    auto ok = ds::rpc::json::read_text(text, reader);
    auto account = reader.decode_account();
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(account);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadAccount);

// A whole result fed in 16 KiB chunks, as a streaming transport would: every account decoded.
void BM_ReadProgramAccountsChunked(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const std::string text = reply_text(n);
  for (auto _ : state) {
    ds::rpc::OptionalContextReader reader;
    boost::json::basic_parser<ds::rpc::json::SaxHandler<ds::rpc::OptionalContextReader>> parser(
        ds::rpc::json::reader_parse_options(), reader);
    boost::json::error_code ec;
    for (std::size_t at = 0; at < text.size() && !ec; at += kChunk) {
      parser.write_some(true, text.data() + at, std::min(kChunk, text.size() - at), ec);
    }
    parser.write_some(false, nullptr, 0, ec);
    auto result = reader.take_result();
    if (ec || !result || result->size() != n) state.SkipWithError("reply did not read");
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n));
}
BENCHMARK(BM_ReadProgramAccountsChunked)->Arg(4000)->Unit(benchmark::kMillisecond);

// The fetch as the command makes it: a whole reply envelope in the context form, read chunk by
// chunk through the reply reader, each account handed to a consumer that keeps its address and
// copies its bytes into one memory block (as the run's list does).
class ContextResult final : public ds::rpc::ResultReader {
 public:
  ds::rpc::json::Status on_event(const ds::rpc::json::Event& e, std::string& error) override {
    return reader.on_event(e, error);
  }
  ds::rpc::json::EventReader* lane() override { return reader.lane(); }
  ds::rpc::json::Status lane_ended(ds::rpc::json::Status answer, std::string& error) override {
    return reader.lane_ended(answer, error);
  }
  ds::rpc::OptionalContextReader reader;
};

void BM_ReadReplyStreaming(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::string list = reply_text(n);
  const std::string text =
      R"({"jsonrpc":"2.0","result":{"context":{"apiVersion":"2.0.15","slot":1000},"value":)" + list + R"(},"id":0})";
  list = {};
  std::vector<std::byte> block((kDataBytes + 64) * n);
  for (auto _ : state) {
    std::pmr::monotonic_buffer_resource memory(block.data(), block.size(), std::pmr::null_memory_resource());
    std::pmr::vector<std::pair<ds::chain::Pubkey, std::pmr::vector<std::uint8_t>>> kept(&memory);
    kept.reserve(n);
    ContextResult result;
    result.reader.stream_to([&](ds::rpc::KeyedAccount&& keyed) {
      const auto& bytes = keyed.second.data;
      kept.emplace_back(keyed.first, std::pmr::vector<std::uint8_t>(bytes.begin(), bytes.end(), &memory));
      return true;
    });
    ds::rpc::ReplyParser parser(result);
    bool ok = true;
    for (std::size_t at = 0; at < text.size() && ok; at += kChunk) {
      ok = parser.write(std::string_view(text).substr(at, kChunk)).has_value();
    }
    ok = ok && parser.finish().has_value() && result.reader.take_result().has_value();
    if (!ok || kept.size() != n) state.SkipWithError("reply did not read");
    benchmark::DoNotOptimize(kept.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n));
}
BENCHMARK(BM_ReadReplyStreaming)->Arg(4000)->Unit(benchmark::kMillisecond);

// Reference: the same text through the SAX parser with a handler that does nothing.
struct NullReader {
  ds::rpc::json::Status on_event(const ds::rpc::json::Event&, std::string&) { return ds::rpc::json::Status::More; }
};
void BM_SaxParseOnly(benchmark::State& state) {
  const std::string text = reply_text(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    NullReader reader;
    boost::json::basic_parser<ds::rpc::json::SaxHandler<NullReader>> parser(ds::rpc::json::reader_parse_options(),
                                                                            reader);
    boost::json::error_code ec;
    parser.write_some(false, text.data(), text.size(), ec);
    benchmark::DoNotOptimize(ec);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_SaxParseOnly)->Arg(4000)->Unit(benchmark::kMillisecond);

// Reference: building a DOM of the same text (what reading the reply as one value would cost
// before any account is decoded).
void BM_DomParseOnly(benchmark::State& state) {
  const std::string text = reply_text(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto value = boost::json::parse(text);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_DomParseOnly)->Arg(4000)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// The account address of every keyed account is parsed from base58: its share of the per-account cost.
void BM_PubkeyFromStr(benchmark::State& state) {
  const std::string text = "Tokenis9xgQh7yMRbNBnV6uFq7LANbuZJwebxWBWixf";
  for (auto _ : state) {
    auto key = ds::chain::Pubkey::from_str(text);
    benchmark::DoNotOptimize(key);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PubkeyFromStr);

}  // namespace
