#include "token/u256.hpp"

#include <bit>
#include <cstring>

namespace ds::token {
namespace {

constexpr std::uint32_t kTen9 = 1'000'000'000;
constexpr int kDigitsPerChunk = 9;

}  // namespace

U256 U256::from_le_bytes(std::span<const std::uint8_t, kBytes> bytes) noexcept {
  U256 value;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(value.limbs_.data(), bytes.data(), kBytes);
    return value;
  }
  for (std::size_t limb = 0; limb < value.limbs_.size(); ++limb) {
    const std::size_t at = limb * 4;
    value.limbs_[limb] = static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
                         static_cast<std::uint32_t>(bytes[at + 2]) << 16 |
                         static_cast<std::uint32_t>(bytes[at + 3]) << 24;
  }
  return value;
}

std::size_t U256::write_digits(std::array<char, kMaxDecimalDigits>& buffer) const noexcept {
  // Repeated division by 10^9 yields nine digits per round, least significant first; they are
  // written backwards into a fixed buffer so the text is allocated once, at its final size.
  std::size_t start = buffer.size();
  auto limbs = limbs_;
  std::size_t top = limbs.size();
  while (top > 0 && limbs[top - 1] == 0) --top;
  while (top > 1) {
    std::uint64_t remainder = 0;
    for (std::size_t i = top; i-- > 0;) {
      const std::uint64_t current = remainder << 32 | limbs[i];
      limbs[i] = static_cast<std::uint32_t>(current / kTen9);
      remainder = current % kTen9;
    }
    if (limbs[top - 1] == 0) --top;
    auto chunk = static_cast<std::uint32_t>(remainder);
    for (int i = 0; i < kDigitsPerChunk; ++i) {
      buffer[--start] = static_cast<char>('0' + chunk % 10);
      chunk /= 10;
    }
  }
  // At most one limb is left: its digits, without leading zeros (and "0" for a zero value).
  std::uint32_t last = top == 0 ? 0 : limbs[0];
  do {
    buffer[--start] = static_cast<char>('0' + last % 10);
    last /= 10;
  } while (last != 0);
  return start;
}

std::string U256::to_decimal() const {
  std::array<char, kMaxDecimalDigits> buffer;
  const std::size_t start = write_digits(buffer);
  return std::string(buffer.data() + start, buffer.size() - start);
}

void U256::assign_decimal_to(std::string& out) const {
  std::array<char, kMaxDecimalDigits> buffer;
  const std::size_t start = write_digits(buffer);
  out.assign(buffer.data() + start, buffer.size() - start);
}

}  // namespace ds::token
