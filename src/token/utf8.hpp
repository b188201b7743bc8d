#pragma once

#include <cstdint>
#include <span>

namespace ds::token {

/// True when `bytes` are well-formed UTF-8: shortest-form sequences only, no surrogate code points
/// (U+D800..U+DFFF), nothing above U+10FFFF, no truncated sequence at the end.
[[nodiscard]] bool is_valid_utf8(std::span<const std::uint8_t> bytes) noexcept;

}  // namespace ds::token
