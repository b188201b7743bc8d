#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <span>
#include <string_view>

#include <fmt/format.h>

#include "common/error.hpp"

namespace ds::chain {

enum class PubkeyTextError { BadLength, BadBase58 };

/// The base58 text of a key in a fixed buffer: no heap, valid as long as the value lives.
class PubkeyText {
 public:
  static constexpr std::size_t kMaxLen = 44;
  [[nodiscard]] std::string_view view() const noexcept { return {chars_.data(), length_}; }
  operator std::string_view() const noexcept { return view(); }  // NOLINT(google-explicit-constructor)

 private:
  friend class Pubkey;
  std::array<char, kMaxLen> chars_{};
  std::size_t length_ = 0;
};

/// A 32-byte account address; shown and parsed as base58 text (32 to 44 characters).
class Pubkey {
 public:
  static constexpr std::size_t kBytes = 32;
  using Bytes = std::array<std::uint8_t, kBytes>;

  constexpr Pubkey() noexcept = default;
  explicit constexpr Pubkey(const Bytes& bytes) noexcept : bytes_(bytes) {}
  /// Takes exactly 32 bytes from `bytes` (the caller guarantees the length).
  static Pubkey from_slice(std::span<const std::uint8_t, kBytes> bytes) noexcept;

  [[nodiscard]] constexpr const Bytes& bytes() const noexcept { return bytes_; }

  /// The base58 text, written into a fixed buffer.
  [[nodiscard]] PubkeyText to_base58() const noexcept;

  /// Parses base58 text: longer than 44 bytes or not decoding to exactly 32 bytes is BadLength; a
  /// character outside the alphabet, or a value needing more than 32 bytes, is BadBase58.
  [[nodiscard]] static Expected<Pubkey, PubkeyTextError> from_str(std::string_view text) noexcept;

  friend constexpr auto operator<=>(const Pubkey&, const Pubkey&) noexcept = default;

 private:
  Bytes bytes_{};
};

}  // namespace ds::chain

/// Formats as the raw base58 text; width, fill and alignment are deliberately not applied.
template <>
struct fmt::formatter<ds::chain::Pubkey> {
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    while (it != ctx.end() && *it != '}') ++it;
    return it;
  }
  template <class FormatContext>
  auto format(const ds::chain::Pubkey& key, FormatContext& ctx) const {
    const auto text = key.to_base58();
    return std::copy(text.view().begin(), text.view().end(), ctx.out());
  }
};
