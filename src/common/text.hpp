#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace ds {

/// `s` without the characters of `blanks` at either end.
[[nodiscard]] std::string_view trim(std::string_view s, std::string_view blanks = " \t\r\n") noexcept;

/// Whether `a` and `b` are equal when ASCII letters are compared without case.
[[nodiscard]] bool iequals(std::string_view a, std::string_view b) noexcept;

/// An unsigned 64-bit decimal: at most one leading "+", then digits only (no sign, space or
/// fraction); nothing when the text is anything else or the value does not fit.
[[nodiscard]] std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text) noexcept;

}  // namespace ds
