#pragma once

#include <string>
#include <string_view>

namespace ds {

/// `text` in double quotes with `"`, `\`, line feed, carriage return and tab escaped as \" \\ \n
/// \r \t, and other control characters as \u{hex}: the quoted form used by every debug form.
[[nodiscard]] std::string debug_quote(std::string_view text);

}  // namespace ds
