#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ds::testing {

/// One zstd frame of `size` copies of `byte`, written as run-length blocks of 128 KiB (four bytes
/// each), without a content size in its header: about 32 bytes of frame per MiB of output, so a
/// few kilobytes stand for gigabytes.
inline std::vector<std::uint8_t> zstd_run_length_frame(std::uint64_t size, std::uint8_t byte = 0) {
  constexpr std::uint64_t kBlock = std::uint64_t{128} << 10;
  // Magic number; a descriptor with no content size, not single-segment; a 128 KiB window.
  std::vector<std::uint8_t> frame = {0x28, 0xb5, 0x2f, 0xfd, 0x00, 0x38};
  do {
    const std::uint64_t length = size < kBlock ? size : kBlock;
    size -= length;
    const std::uint64_t header = (length << 3) | (1u << 1) | (size == 0 ? 1u : 0u);  // RLE, last?
    frame.push_back(static_cast<std::uint8_t>(header));
    frame.push_back(static_cast<std::uint8_t>(header >> 8));
    frame.push_back(static_cast<std::uint8_t>(header >> 16));
    frame.push_back(byte);
  } while (size > 0);
  return frame;
}

}  // namespace ds::testing
