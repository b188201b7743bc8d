#pragma once

#include <cstdint>
#include <span>

#include "common/error.hpp"

namespace ds::token {

/// The account-header version: byte 2 of the 8-byte header at the start of the account data.
/// Fails with "account bytes too short to read header (len={len})" below 8 bytes.
[[nodiscard]] Result<std::uint8_t> extract_version_from_bytes(std::span<const std::uint8_t> bytes);

}  // namespace ds::token
