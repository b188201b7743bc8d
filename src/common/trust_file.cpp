/*
 * Gathers certificate files into one string, from a single path or from the hashed names in a
 * colon-separated list of directories. The directory function passes each name to the file
 * function, so the same type check and size limits hold for both. A file that fails leaves the
 * string as it was before that file, but files added earlier stay. The contents are not parsed
 * here.
 */
#include "common/trust_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "common/c_handle.hpp"
#include "common/text.hpp"

namespace ds {
namespace {

std::string_view kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a pipe";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

// The names OpenSSL looks certificates up by in a hashed directory: eight hex digits, a dot and a
// number ("<hash>.r<n>" files are revocation lists, not certificates).
bool is_hashed_certificate_name(std::string_view name) {
  const auto dot = name.find('.');
  // A name without a dot fails here too, since npos is not 8. "0a1b2c3d.0" passes, while
  // "0a1b2c3d.r0" fails on its "r" below.
  if (dot != 8 || dot + 1 == name.size()) return false;
  const auto hex = name.substr(0, 8);
  const auto number = name.substr(9);
  return std::all_of(hex.begin(), hex.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }) &&
         std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

Result<void> append_trust_file(std::string& pem, const std::string& path, std::string_view source,
                               MissingTrustFile missing) {
  const auto named = [&](std::string_view why) {
    return fail(fmt::format("{} names {}, which {}", source, printable(path), why));
  };
  // O_NONBLOCK: opening a pipe for reading would otherwise wait for a writer. A regular file reads
  // as it always does.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    // Only a missing file, denied access or a loop of links counts as missing; other failures,
    // such as running out of descriptors, are reported in either mode.
    if (missing == MissingTrustFile::AddsNothing && (errno == ENOENT || errno == EACCES || errno == ELOOP)) return {};
    return named(fmt::format("cannot be read: {}", std::strerror(errno)));
  }
  struct stat info {};
  // Asking the open descriptor, not the path, means the file checked is the one read, even if the
  // path is replaced meanwhile.
  if (::fstat(fd.get(), &info) != 0) return named(fmt::format("cannot be read: {}", std::strerror(errno)));
  if (!S_ISREG(info.st_mode)) return named(fmt::format("is {}, not a certificate file", kind_of(info.st_mode)));
  const auto size = static_cast<std::size_t>(info.st_size);
  // Checked before the string grows, so an oversized file costs no memory. The second limit counts
  // what earlier files have already added.
  if (size > kMostTrustFileBytes || pem.size() + size > kMostTrustBytes) {
    return named(fmt::format("holds {} bytes, more than a file of certificates may ({})", size,
                             size_text(size > kMostTrustFileBytes ? kMostTrustFileBytes : kMostTrustBytes)));
  }
  const auto start = pem.size();
  pem.resize(start + size);
  std::size_t got = 0;
  // A read may return less than asked for, so it goes on from `got`. Bytes added to the file after
  // its size was taken are not read.
  while (got < size) {
    const auto n = ::read(fd.get(), pem.data() + start + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Takes back the grown part, including whatever was read before the failure.
      pem.resize(start);
      return named(fmt::format("cannot be read: {}", std::strerror(errno)));
    }
    if (n == 0) break;  // it shrank meanwhile: what there was
    got += static_cast<std::size_t>(n);
  }
  pem.resize(start + got);
  // Keeps a file without a final line break from running into the first line of the next one.
  pem.push_back('\n');
  return {};
}

Result<void> append_trust_directories(std::string& pem, std::string_view directories, std::string_view source) {
  for (std::string_view rest = directories; !rest.empty();) {
    const auto colon = rest.find(':');
    const std::filesystem::path dir(std::string(rest.substr(0, colon)));
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    std::error_code ec;
    std::vector<std::filesystem::path> names;
    // A directory that cannot be opened sets `ec` and gives an iterator already at its end, so it
    // adds nothing and is no error.
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
      if (is_hashed_certificate_name(entry.path().filename().string())) names.push_back(entry.path());
    }
    // Directory order is unspecified; sorting makes the result the same for the same files.
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      // Hashed names are commonly symbolic links, and one whose target is gone is passed over. Any
      // other failure ends the whole walk.
      if (auto added = append_trust_file(pem, name.string(), source, MissingTrustFile::AddsNothing); !added) {
        return added;
      }
    }
  }
  return {};
}

}  // namespace ds
