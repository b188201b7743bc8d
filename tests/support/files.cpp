/*
 * Reads a whole file into a string for tests.
 */
#include "support/files.hpp"

#include <fstream>
#include <iterator>

namespace ds::testing {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that fails to open looks the same to callers as an empty one.
  if (!in) return "";
  // Stream buffer iterators keep whitespace, which formatted reads would skip.
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace ds::testing
