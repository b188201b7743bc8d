#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/base64.hpp"

namespace {

std::string random_text(std::size_t bytes) {
  std::mt19937 rng(1);
  std::vector<std::uint8_t> data(bytes);
  for (auto& b : data) b = static_cast<std::uint8_t>(rng());
  return ds::common::base64_encode(data);
}

// Throughput in bytes of base64 text read per second, at an account-sized text and a large one.
void BM_Base64Decode(benchmark::State& state) {
  const std::string text = random_text(static_cast<std::size_t>(state.range(0)));
  std::vector<std::uint8_t> out(*ds::common::base64_decoded_size(text));
  for (auto _ : state) {
    const bool ok = ds::common::base64_decode_into(text, out);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_Base64Decode)->Arg(600)->Arg(1 << 20);

// The same with a fresh output vector per text, as an account decode does.
void BM_Base64DecodeAllocating(benchmark::State& state) {
  const std::string text = random_text(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto out = ds::common::base64_decode(text);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_Base64DecodeAllocating)->Arg(600);

}  // namespace
