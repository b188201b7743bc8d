// Base58 cost per key (32 bytes <-> 43/44 characters) and per 1 KB buffer, both ways. Each
// library function is measured beside the original byte-at-a-time loop ("Baseline"), kept here
// as it was, so the speed-up is read from one run.

#include <array>
#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "chain/base58.hpp"
#include "chain/pubkey.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using ds::chain::kBase58Alphabet;

// The original encoder: multiply-and-add one input byte at a time into base-58 digits.
std::size_t baseline_encode(std::span<const std::uint8_t> bytes, std::span<char> out) {
  // Leading zero bytes add nothing to the number, so they are only counted here and come back as
  // one '1' each in the text. The arithmetic below starts at the first nonzero byte.
  std::size_t zeros = 0;
  while (zeros < bytes.size() && bytes[zeros] == 0) ++zeros;
  // Digits are kept least significant first, so the number grows by appending at the end.
  std::vector<std::uint8_t> digits(ds::chain::base58_max_len(bytes.size()));
  // Only digits[0, length) belong to the number so far. The inner loop stops there, so early bytes
  // cost little and the total work grows with the square of the input size.
  std::size_t length = 0;
  for (std::size_t i = zeros; i < bytes.size(); ++i) {
    std::uint32_t carry = bytes[i];
    // Multiplies the number by 256 and adds the new byte. For the bytes 1, 0: the first leaves
    // digits [1]; the second gives 1 * 256 = 256, which is digit 24 carry 4, so digits become [24,
    // 4], and 4 * 58 + 24 = 256. The carry never passes 255, since (57 * 256 + 255) / 58 is below
    // 256.
    for (std::size_t j = 0; j < length; ++j) {
      carry += static_cast<std::uint32_t>(digits[j]) << 8;
      digits[j] = static_cast<std::uint8_t>(carry % 58);
      carry /= 58;
    }
    // What is left of the carry becomes new top digits, at most two of them because 255 is below
    // 58 * 58.
    while (carry > 0) {
      digits[length++] = static_cast<std::uint8_t>(carry % 58);
      carry /= 58;
    }
  }
  std::size_t n = 0;
  for (std::size_t i = 0; i < zeros; ++i) out[n++] = '1';
  // Walks the digits backwards, since text starts with the most significant one. Nothing checks
  // `out`, so the caller must give room for zeros + length characters.
  for (std::size_t j = length; j > 0; --j) out[n++] = kBase58Alphabet[digits[j - 1]];
  return n;
}

// The 32-byte form keeps its digits on the stack, as the library's fixed-buffer path did.
std::size_t baseline_encode32(std::span<const std::uint8_t, 32> bytes, std::span<char> out) {
  std::size_t zeros = 0;
  while (zeros < bytes.size() && bytes[zeros] == 0) ++zeros;
  // 32 bytes need at most 44 base-58 digits, so the array cannot overflow and no allocation enters
  // the timing.
  std::array<std::uint8_t, 45> digits{};
  std::size_t length = 0;
  for (std::size_t i = zeros; i < bytes.size(); ++i) {
    std::uint32_t carry = bytes[i];
    for (std::size_t j = 0; j < length; ++j) {
      carry += static_cast<std::uint32_t>(digits[j]) << 8;
      digits[j] = static_cast<std::uint8_t>(carry % 58);
      carry /= 58;
    }
    while (carry > 0) {
      digits[length++] = static_cast<std::uint8_t>(carry % 58);
      carry /= 58;
    }
  }
  std::size_t n = 0;
  for (std::size_t i = 0; i < zeros; ++i) out[n++] = '1';
  for (std::size_t j = length; j > 0; --j) out[n++] = kBase58Alphabet[digits[j - 1]];
  return n;
}

constexpr std::array<std::int8_t, 256> make_digit_table() {
  std::array<std::int8_t, 256> table{};
  // Zero is a real digit value (that of '1'), so characters outside the alphabet need a different
  // mark, and it must be set before the alphabet is filled in.
  table.fill(-1);
  for (std::size_t i = 0; i < kBase58Alphabet.size(); ++i) {
    // The cast keeps the index in 0..255 even where plain char is signed.
    table[static_cast<unsigned char>(kBase58Alphabet[i])] = static_cast<std::int8_t>(i);
  }
  return table;
}
constexpr auto kDigitOf = make_digit_table();

// The original decoder: multiply-and-add one digit at a time into the tail of `out`.
bool baseline_decode_into(std::string_view text, std::span<std::uint8_t> out, std::size_t& count) {
  std::size_t ones = 0;
  while (ones < text.size() && text[ones] == '1') ++ones;
  const std::size_t size = out.size();
  // Counts the bytes in use at the end of `out`. Only bytes written during this call are read
  // back, so `out` may hold the result of an earlier decode.
  std::size_t length = 0;
  for (std::size_t i = ones; i < text.size(); ++i) {
    const std::int8_t digit = kDigitOf[static_cast<unsigned char>(text[i])];
    // A failed decode may already have overwritten part of `out`; `count` keeps its old value.
    if (digit < 0) return false;
    std::uint32_t carry = static_cast<std::uint32_t>(digit);
    // Multiplies the number by 58 and adds the digit, from the last byte towards the front. For
    // "5R" (digits 4 and 24): the first leaves the byte 4, then 4 * 58 + 24 = 256 leaves 0 with
    // carry 1, giving the bytes 1, 0.
    for (std::size_t j = 0; j < length; ++j) {
      std::uint8_t& byte = out[size - 1 - j];
      carry += static_cast<std::uint32_t>(byte) * 58;
      byte = static_cast<std::uint8_t>(carry & 0xff);
      carry >>= 8;
    }
    while (carry > 0) {
      // Tested before the write, as a number too large for `out` would otherwise run past its
      // front.
      if (length == size) return false;
      out[size - 1 - length++] = static_cast<std::uint8_t>(carry & 0xff);
      carry >>= 8;
    }
  }
  // The zero bytes need room too, and this must be known before they are written.
  if (ones + length > size) return false;
  // Each leading '1' becomes a zero byte just before the number. The result ends at the end of
  // `out`; if it is shorter than `out`, the bytes in front are left as they were.
  for (std::size_t j = 0; j < ones; ++j) out[size - 1 - length - j] = 0;
  count = ones + length;
  return true;
}

Bytes random_bytes(std::mt19937_64& rng, std::size_t size) {
  Bytes bytes(size);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
  return bytes;
}

// 1024 random keys, cycled so that neither the branch predictor nor the cache sees one input only.
constexpr std::size_t kKeyCount = 1024;

const std::vector<ds::chain::Pubkey::Bytes>& keys() {
  // Built once, on the first call, from a fixed seed, so the encoders are measured on the same
  // keys. The benchmarks call this before their timed loop.
  static const auto list = [] {
    std::mt19937_64 rng(58);
    std::vector<ds::chain::Pubkey::Bytes> out(kKeyCount);
    for (auto& key : out) {
      for (auto& b : key) b = static_cast<std::uint8_t>(rng());
    }
    return out;
  }();
  return list;
}

// Their texts, all of 44 characters (about 7 in 10 random keys have 44; the rest are redrawn).
const std::vector<std::string>& key_texts() {
  static const auto list = [] {
    std::mt19937_64 rng(44);
    std::vector<std::string> out;
    while (out.size() < kKeyCount) {
      const auto bytes = random_bytes(rng, 32);
      auto text = ds::chain::encode_base58(bytes);
      // One fixed length gives every decode the same number of digits to process.
      if (text.size() == 44) out.push_back(std::move(text));
    }
    return out;
  }();
  return list;
}

const Bytes& kilobyte() {
  static const Bytes bytes = [] {
    std::mt19937_64 rng(1024);
    return random_bytes(rng, 1024);
  }();
  return bytes;
}

void BM_Encode32_Baseline(benchmark::State& state) {
  const auto& list = keys();
  std::array<char, 44> text{};
  std::size_t i = 0;
  for (auto _ : state) {
    // Consuming the returned length and the buffer pointer keeps the compiler from dropping the
    // encoding as unused work.
    benchmark::DoNotOptimize(baseline_encode32(list[i++ % kKeyCount], text));
    benchmark::DoNotOptimize(text.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Encode32_Baseline);

void BM_Encode32(benchmark::State& state) {
  const auto& list = keys();
  std::array<char, 44> text{};
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(ds::chain::encode_base58(list[i++ % kKeyCount], text));
    benchmark::DoNotOptimize(text.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Encode32);

// What the run calls for every account.
void BM_PubkeyToBase58(benchmark::State& state) {
  std::vector<ds::chain::Pubkey> list;
  // The Pubkey objects are built before the loop, so only the conversion to text is timed.
  for (const auto& key : keys()) list.emplace_back(key);
  std::size_t i = 0;
  for (auto _ : state) {
    auto text = list[i++ % kKeyCount].to_base58();
    benchmark::DoNotOptimize(text);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PubkeyToBase58);

void BM_Decode44_Baseline(benchmark::State& state) {
  const auto& list = key_texts();
  std::array<std::uint8_t, 32> key{};
  std::size_t i = 0;
  std::size_t count = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(baseline_decode_into(list[i++ % kKeyCount], key, count));
    benchmark::DoNotOptimize(key.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Decode44_Baseline);

void BM_Decode44(benchmark::State& state) {
  const auto& list = key_texts();
  std::array<std::uint8_t, 32> key{};
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(ds::chain::decode_base58_into(list[i++ % kKeyCount], key));
    benchmark::DoNotOptimize(key.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Decode44);

// What reading an account's key and owner costs.
void BM_PubkeyFromStr(benchmark::State& state) {
  const auto& list = key_texts();
  std::size_t i = 0;
  for (auto _ : state) {
    auto key = ds::chain::Pubkey::from_str(list[i++ % kKeyCount]);
    benchmark::DoNotOptimize(key);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PubkeyFromStr);

void BM_Encode1K_Baseline(benchmark::State& state) {
  const auto& bytes = kilobyte();
  std::string text(ds::chain::base58_max_len(bytes.size()), '\0');
  for (auto _ : state) {
    // The text buffer is reused, but the baseline allocates its digit vector on every call, and
    // that cost is part of the figure.
    benchmark::DoNotOptimize(baseline_encode(bytes, text));
    benchmark::DoNotOptimize(text.data());
  }
  // The rate counts binary bytes, not characters, here and in the decode benchmarks, so both
  // directions can be compared.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_Encode1K_Baseline);

void BM_Encode1K(benchmark::State& state) {
  const auto& bytes = kilobyte();
  std::string text(ds::chain::base58_max_len(bytes.size()), '\0');
  for (auto _ : state) {
    benchmark::DoNotOptimize(ds::chain::encode_base58(bytes, text));
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_Encode1K);

void BM_Decode1K_Baseline(benchmark::State& state) {
  const auto text = ds::chain::encode_base58(kilobyte());
  // Exactly the decoded size, so the result fills the buffer with no room to spare.
  Bytes out(kilobyte().size());
  std::size_t count = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(baseline_decode_into(text, out, count));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(out.size()));
}
BENCHMARK(BM_Decode1K_Baseline);

void BM_Decode1K(benchmark::State& state) {
  const auto text = ds::chain::encode_base58(kilobyte());
  Bytes out(kilobyte().size());
  for (auto _ : state) {
    benchmark::DoNotOptimize(ds::chain::decode_base58_into(text, out));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(out.size()));
}
BENCHMARK(BM_Decode1K);

// The allocating form the account reader uses for base58 data.
void BM_DecodeVector1K(benchmark::State& state) {
  const auto text = ds::chain::encode_base58(kilobyte());
  for (auto _ : state) {
    auto bytes = ds::chain::decode_base58(text);
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kilobyte().size()));
}
BENCHMARK(BM_DecodeVector1K);

}  // namespace
