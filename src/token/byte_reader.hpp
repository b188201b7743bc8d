#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace ds::token {

/// A bounds-checked cursor over borrowed bytes, reading little-endian integers. Every read either
/// succeeds whole or returns nothing and leaves the cursor where it was. Owns nothing: the bytes
/// must outlive the reader and every span it hands out.
class ByteReader {
 public:
  explicit constexpr ByteReader(std::span<const std::uint8_t> bytes) noexcept : bytes_(bytes) {}

  [[nodiscard]] constexpr std::size_t remaining() const noexcept { return bytes_.size() - position_; }
  [[nodiscard]] constexpr bool at_end() const noexcept { return position_ == bytes_.size(); }

  /// The next `count` bytes as a view into the input, or nothing when fewer remain.
  [[nodiscard]] constexpr std::optional<std::span<const std::uint8_t>> take(std::size_t count) noexcept {
    if (count > remaining()) return std::nullopt;
    const auto view = bytes_.subspan(position_, count);
    position_ += count;
    return view;
  }

  /// The next `N` bytes as a fixed-size view, or nothing when fewer remain.
  template <std::size_t N>
  [[nodiscard]] constexpr std::optional<std::span<const std::uint8_t, N>> take_fixed() noexcept {
    if (N > remaining()) return std::nullopt;
    const auto view = bytes_.subspan(position_).template first<N>();
    position_ += N;
    return view;
  }

  /// Skips `count` bytes; false (and no move) when fewer remain.
  [[nodiscard]] constexpr bool skip(std::size_t count) noexcept {
    if (count > remaining()) return false;
    position_ += count;
    return true;
  }

  [[nodiscard]] constexpr std::optional<std::uint8_t> read_u8() noexcept {
    if (remaining() < 1) return std::nullopt;
    return bytes_[position_++];
  }

  [[nodiscard]] constexpr std::optional<std::uint32_t> read_u32() noexcept {
    if (remaining() < 4) return std::nullopt;
    const std::uint8_t* p = bytes_.data() + position_;
    position_ += 4;
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t position_ = 0;
};

}  // namespace ds::token
