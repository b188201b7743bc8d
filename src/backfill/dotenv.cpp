#include "backfill/dotenv.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "common/text.hpp"

namespace ds::backfill {
namespace {

bool is_name_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9') || c == '.'; }

std::string_view trim(std::string_view s) { return ds::trim(s, " \t\r"); }

// Closes the descriptor on every path out.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  [[nodiscard]] int get() const noexcept { return fd_; }

 private:
  int fd_;
};

struct Entry {
  std::string name;
  std::string value;
};

// Reads one entry starting at `pos`; advances `pos` past it. Nothing when it is malformed.
// A double-quoted value may span lines.
std::optional<Entry> read_entry(std::string_view text, std::size_t& pos) {
  auto line_end = [&](std::size_t from) {
    const auto nl = text.find('\n', from);
    return nl == std::string_view::npos ? text.size() : nl;
  };
  std::size_t end = line_end(pos);
  std::string_view line = trim(text.substr(pos, end - pos));
  if (line.starts_with("export ") || line.starts_with("export\t")) line = trim(line.substr(7));

  std::size_t i = 0;
  if (line.empty() || !is_name_start(line[0])) return std::nullopt;
  while (i < line.size() && is_name_char(line[i])) ++i;
  Entry entry{std::string(line.substr(0, i)), {}};
  std::string_view rest = trim(line.substr(i));
  if (rest.empty() || rest.front() != '=') return std::nullopt;
  rest = trim(rest.substr(1));

  if (!rest.empty() && rest.front() == '\'') {
    const auto close = rest.find('\'', 1);
    if (close == std::string_view::npos) return std::nullopt;
    const auto after = trim(rest.substr(close + 1));
    if (!after.empty() && after.front() != '#') return std::nullopt;
    entry.value = std::string(rest.substr(1, close - 1));
    pos = end;
    return entry;
  }
  if (!rest.empty() && rest.front() == '"') {
    // The value may run over several lines: scan the text from the opening quote.
    std::size_t at = static_cast<std::size_t>(rest.data() - text.data()) + 1;
    std::string value;
    while (at < text.size() && text[at] != '"') {
      char c = text[at];
      if (c == '\\' && at + 1 < text.size()) {
        const char next = text[++at];
        switch (next) {
          case 'n': c = '\n'; break;
          case 't': c = '\t'; break;
          case 'r': c = '\r'; break;
          case '"':
          case '\\':
          case '$': c = next; break;
          default:
            value.push_back('\\');
            c = next;
            break;
        }
      }
      value.push_back(c);
      ++at;
    }
    if (at >= text.size()) return std::nullopt;
    end = line_end(at);
    const auto after = trim(text.substr(at + 1, end - at - 1));
    if (!after.empty() && after.front() != '#') return std::nullopt;
    entry.value = std::move(value);
    pos = end;
    return entry;
  }
  if (const auto hash = rest.find(" #"); hash != std::string_view::npos) rest = trim(rest.substr(0, hash));
  entry.value = std::string(rest);
  pos = end;
  return entry;
}

// Why a .env with this owner and mode is not read, or nothing when it may be read.
std::optional<std::string> distrust_reason(uid_t owner, mode_t mode, uid_t current_user) {
  std::string reason;
  if (owner != current_user && owner != 0) reason = fmt::format("it belongs to uid {}", owner);
  if ((mode & (S_IWGRP | S_IWOTH)) != 0) {
    if (!reason.empty()) reason += " and ";
    reason += fmt::format("it is writable by group or others (mode {:04o})", mode & 07777);
  }
  if (reason.empty()) return std::nullopt;
  return reason;
}

// What a file of this type is called in the line that skips it.
std::string_view file_type_name(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

// Logging is not installed yet (the .env may be what configures it): the line goes straight to
// standard error.
void report_skipped(const std::filesystem::path& file, std::string_view reason, std::string_view rule) {
  std::fputs(fmt::format("Ignoring {}: {}; {}\n", file.string(), reason, rule).c_str(), stderr);
}

constexpr std::string_view kTrustRule =
    "a .env file is read only when it belongs to the current user or root and no one else can write it";
constexpr std::string_view kShapeRule = "a .env file is read only when it is a regular file of at most 1 MiB";

}  // namespace

std::optional<std::filesystem::path> find_dotenv(const std::filesystem::path& start) {
  std::error_code ec;
  for (auto dir = start; !dir.empty(); dir = dir.parent_path()) {
    const auto candidate = dir / ".env";
    // A directory of that name (a virtual environment, say) is no .env file; anything else is,
    // even when it cannot be read: a file nearer an operator's directory always counts first.
    const bool exists = std::filesystem::exists(std::filesystem::symlink_status(candidate, ec));
    if (exists && !std::filesystem::is_directory(candidate, ec)) return candidate;
    if (dir == dir.parent_path()) break;
  }
  return std::nullopt;
}

std::size_t load_dotenv_file(const std::filesystem::path& file) {
  // Type, owner, mode and size are read from the opened file, so the file checked is the file
  // read. O_NONBLOCK keeps a FIFO put in the file's place from stalling the command.
  const FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) {
    const int error = errno;
    // Silent only when there is nothing of that name: a dangling link is reported like any other.
    struct stat link {};
    if (error != ENOENT || ::lstat(file.c_str(), &link) == 0) {
      report_skipped(file, fmt::format("it cannot be opened ({})", std::strerror(error)), kShapeRule);
    }
    return 0;
  }
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) return 0;
  if (!S_ISREG(status.st_mode)) {
    report_skipped(file, fmt::format("it is {}", file_type_name(status.st_mode)), kShapeRule);
    return 0;
  }
  if (const auto reason = distrust_reason(status.st_uid, status.st_mode, ::geteuid())) {
    report_skipped(file, *reason, kTrustRule);
    return 0;
  }
  const auto too_large = [&](std::uint64_t size) {
    report_skipped(file, fmt::format("it holds {} bytes", size), kShapeRule);
    return std::size_t{0};
  };
  if (static_cast<std::uint64_t>(status.st_size) > kLargestDotenv) {
    return too_large(static_cast<std::uint64_t>(status.st_size));
  }
  // The file may still grow while it is read: no more than the limit and one byte is taken in.
  std::string text;
  text.reserve(static_cast<std::size_t>(status.st_size));
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > kLargestDotenv) return too_large(text.size());
  }

  std::size_t applied = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto end = text.find('\n', pos);
    const auto line =
        trim(std::string_view(text).substr(pos, end == std::string::npos ? std::string::npos : end - pos));
    if (line.empty() || line.front() == '#') {
      pos = end == std::string::npos ? text.size() : end + 1;
      continue;
    }
    auto entry = read_entry(text, pos);
    if (!entry) break;
    if (pos < text.size()) ++pos;  // past the line feed
    ++applied;
    // Never overwrite: this keeps the environment's value and the file's first entry for a name.
    ::setenv(entry->name.c_str(), entry->value.c_str(), 0);
  }
  return applied;
}

void load_dotenv() {
  std::error_code ec;
  const auto cwd = std::filesystem::current_path(ec);
  if (ec) return;
  if (const auto file = find_dotenv(cwd)) load_dotenv_file(*file);
}

}  // namespace ds::backfill
