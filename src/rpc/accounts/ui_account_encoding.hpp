#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace ds::rpc {

/// How the node encodes account data text; the JSON names are "binary", "base58", "base64",
/// "jsonParsed" and "base64+zstd" (case-sensitive).
enum class UiAccountEncoding : std::uint8_t { Binary, Base58, Base64, JsonParsed, Base64Zstd };

/// The JSON name of `encoding`.
[[nodiscard]] std::string_view to_string(UiAccountEncoding encoding) noexcept;
/// The encoding of JSON name `name`; nothing for any other text.
[[nodiscard]] std::optional<UiAccountEncoding> encoding_from_name(std::string_view name) noexcept;

}  // namespace ds::rpc
