#pragma once

#include <filesystem>
#include <string>

namespace ds::testing {

/// The bytes of the file at `path`; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

}  // namespace ds::testing
