#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace ds::rpc {

/// Decompresses `compressed` as a zstd stream read to its end: one frame or several in a row, each
/// decoded after the previous one ends. Nothing for the empty input, an input that ends inside a
/// frame, trailing bytes that are not a frame, or any decompression error. The decompression
/// context lives only for the call.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> zstd_decompress_stream(std::span<const std::uint8_t> compressed);

}  // namespace ds::rpc
