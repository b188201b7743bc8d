/*
 * Reads the version from an account header, refusing input shorter than the whole header even
 * though only byte 2 is used.
 */
#include "token/header_version.hpp"

#include <fmt/format.h>

namespace ds::token {

Result<std::uint8_t> extract_version_from_bytes(std::span<const std::uint8_t> bytes) {
  constexpr std::size_t kHeaderLen = 8;
  if (bytes.size() < kHeaderLen) {
    return fail(fmt::format("account bytes too short to read header (len={})", bytes.size()));
  }
  return bytes[2];
}

}  // namespace ds::token
