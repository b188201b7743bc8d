#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ds {

/// `text` in double quotes with `"`, `\`, line feed, carriage return and tab escaped as \" \\ \n
/// \r \t, and other control characters as \u{hex}: the quoted form used by every debug form.
[[nodiscard]] std::string debug_quote(std::string_view text);

/// "Some(inner)" or "None": how debug forms show an optional field.
[[nodiscard]] inline std::string debug_optional(const std::optional<std::string>& inner) {
  return inner ? "Some(" + *inner + ")" : std::string("None");
}

}  // namespace ds
