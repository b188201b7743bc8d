#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ds::common {

/// Byte count that a canonical base64 text decodes to: needs the text only to read its length and
/// its trailing "=" characters. Nothing when the length is not a multiple of 4.
/// The content is not checked here; `base64_decode_into` does that.
[[nodiscard]] std::optional<std::size_t> base64_decoded_size(std::string_view text) noexcept;

/// Decodes standard base64 (alphabet A-Z a-z 0-9 + /) strictly: the length must be a multiple of 4,
/// "=" may only pad the last group ("xx==" or "xxx="), and the unused low bits of the last
/// character must be zero. `out` must hold exactly `base64_decoded_size(text)` bytes.
/// Returns false on any violation; `out` then holds unspecified bytes. Never allocates.
[[nodiscard]] bool base64_decode_into(std::string_view text, std::span<std::uint8_t> out) noexcept;

/// Appends the decoded bytes of `text` to `out`. On failure `out` keeps its previous size and the
/// result is false. Allocates only when `out` lacks the capacity.
[[nodiscard]] bool base64_decode_append(std::string_view text, std::vector<std::uint8_t>& out);

/// Decodes `text` into a new buffer; nothing when the text is not canonical base64.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

/// Encodes `bytes` as padded standard base64 (for tests, tools and diagnostics).
[[nodiscard]] std::string base64_encode(std::span<const std::uint8_t> bytes);

}  // namespace ds::common
