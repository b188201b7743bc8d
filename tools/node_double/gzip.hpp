#pragma once

#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace ds::tools {

/// Compresses the concatenation of `pieces` into one gzip stream (one member), without joining
/// them first. Fails only when zlib does.
[[nodiscard]] Result<std::string> gzip_compress(std::span<const std::string_view> pieces);

/// Decompresses a gzip stream (one or more members) completely; fails on corrupt or cut input.
[[nodiscard]] Result<std::string> gzip_decompress(std::string_view compressed);

}  // namespace ds::tools
