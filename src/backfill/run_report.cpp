#include "backfill/run_report.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "backfill/exit_status.hpp"
#include "common/c_handle.hpp"
#include "common/text.hpp"
#include "token/utf8.hpp"

namespace ds::backfill {
namespace {

constexpr std::string_view kMetricPrefix = "backfill_mint_accounts_";
constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// Calls `ascii(c)` for each ASCII character and appends every other well-formed character as it is;
// a byte that starts no character becomes U+FFFD.
template <class Ascii>
void append_utf8(std::string& out, std::string_view text, Ascii ascii) {
  for (std::size_t at = 0; at < text.size();) {
    const auto length = token::utf8_sequence_length(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()) + at, text.size() - at));
    if (length == 0) {
      out += kReplacementCharacter;
      ++at;
    } else if (length == 1) {
      ascii(text[at]);
      ++at;
    } else {
      out.append(text, at, length);
      at += length;
    }
  }
}

void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  append_utf8(out, text, [&](char c) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  });
  out += '"';
}

// A label value as the exposition format escapes it: backslash, double quote and line feed.
void append_label_value(std::string& out, std::string_view text) {
  out += '"';
  append_utf8(out, text, [&](char c) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  });
  out += '"';
}

// The shortest decimal that reads back as the same double, without locale: JSON and the
// exposition format both take it. Nothing for NaN and the infinities, which JSON cannot hold.
std::optional<std::string> number_text(double value) {
  if (!std::isfinite(value)) return std::nullopt;
  return fmt::format("{}", value);
}

// Seconds since the epoch to the microsecond, written from the integer count so that no digit is
// lost to a double.
std::string epoch_seconds_text(std::chrono::system_clock::time_point time) {
  const auto micros = std::chrono::floor<std::chrono::microseconds>(time).time_since_epoch().count();
  const bool negative = micros < 0;
  const auto magnitude =
      negative ? std::uint64_t{0} - static_cast<std::uint64_t>(micros) : static_cast<std::uint64_t>(micros);
  return fmt::format("{}{}.{:06}", negative ? "-" : "", magnitude / 1'000'000, magnitude % 1'000'000);
}

// The phases in the order they first ran, a name seen again adding its time to the first.
std::vector<RunReport::Phase> merged_phases(const std::vector<RunReport::Phase>& phases) {
  std::vector<RunReport::Phase> merged;
  for (const auto& phase : phases) {
    auto it = std::find_if(merged.begin(), merged.end(), [&](const auto& seen) { return seen.name == phase.name; });
    if (it == merged.end()) {
      merged.push_back(phase);
    } else {
      it->seconds += phase.seconds;
    }
  }
  return merged;
}

// Members of one JSON object, separated as they are added.
class JsonObject {
 public:
  explicit JsonObject(std::string& out) : out_(out) { out_ += '{'; }
  void close() { out_ += '}'; }

  std::string& key(std::string_view name) {
    if (!first_) out_ += ',';
    first_ = false;
    append_json_string(out_, name);
    out_ += ':';
    return out_;
  }
  void number(std::string_view name, std::uint64_t value) { key(name) += fmt::format("{}", value); }
  void number(std::string_view name, int value) { key(name) += fmt::format("{}", value); }
  void number(std::string_view name, const std::optional<int>& value) {
    key(name) += value ? fmt::format("{}", *value) : "null";
  }
  void number(std::string_view name, double value) { key(name) += number_text(value).value_or("null"); }
  void number(std::string_view name, const std::optional<std::uint64_t>& value) {
    key(name) += value ? fmt::format("{}", *value) : "null";
  }
  void number(std::string_view name, const std::optional<std::int64_t>& value) {
    key(name) += value ? fmt::format("{}", *value) : "null";
  }
  void text(std::string_view name, std::string_view value) { append_json_string(key(name), value); }
  void text_or_null(std::string_view name, const std::optional<std::string>& value) {
    if (value) {
      text(name, *value);
    } else {
      key(name) += "null";
    }
  }
  void boolean(std::string_view name, bool value) { key(name) += value ? "true" : "false"; }

 private:
  std::string& out_;
  bool first_ = true;
};

// Gauge families of the exposition format: HELP and TYPE once, then the family's samples.
class PrometheusText {
 public:
  void family(std::string_view name, std::string_view help) {
    out_ += fmt::format("# HELP {}{} {}\n# TYPE {}{} gauge\n", kMetricPrefix, name, help, kMetricPrefix, name);
  }
  void sample(std::string_view name, std::string_view value) {
    out_ += fmt::format("{}{} {}\n", kMetricPrefix, name, value);
  }
  void sample(std::string_view name, std::string_view label, std::string_view label_value, std::string_view value) {
    out_ += fmt::format("{}{}{{{}=", kMetricPrefix, name, label);
    append_label_value(out_, label_value);
    out_ += fmt::format("}} {}\n", value);
  }
  void gauge(std::string_view name, std::string_view help, std::string_view value) {
    family(name, help);
    sample(name, value);
  }
  void gauge(std::string_view name, std::string_view help, std::uint64_t value) {
    gauge(name, help, fmt::format("{}", value));
  }
  void gauge(std::string_view name, std::string_view help, const std::optional<std::uint64_t>& value) {
    if (value) gauge(name, help, *value);
  }
  void gauge(std::string_view name, std::string_view help, double value) {
    if (auto text = number_text(value)) gauge(name, help, *text);
  }

  std::string take() && { return std::move(out_); }

 private:
  std::string out_;
};

// --- Writing the file ---

std::string system_words(int error_number) { return std::strerror(error_number); }

Error report_error(const std::filesystem::path& path, std::string cause) {
  return Error(std::move(cause)).context(fmt::format("cannot write the run report to {}", printable(path.string())));
}

// Why the name cannot take a report, when it cannot: renaming over it would replace something that
// is not a report (a directory, a symbolic link whose target would stay as it was, a device or a
// pipe).
std::optional<std::string> not_a_report(const struct stat& info) {
  if (S_ISDIR(info.st_mode)) return "it is a directory";
  if (S_ISLNK(info.st_mode)) return "it is a symbolic link; name the file it points to";
  if (!S_ISREG(info.st_mode)) return "it is not a regular file";
  return std::nullopt;
}

std::uint64_t random_bits(unsigned attempt) noexcept {
  std::uint64_t bits = 0;
  if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits)) {
    bits = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
           (static_cast<std::uint64_t>(::getpid()) << 32);
  }
  return bits ^ (attempt * 0x9E3779B97F4A7C15ULL);
}

// A new file beside the report, made and renamed relative to the directory's descriptor, and
// removed when this goes unless it was renamed into place.
class TemporaryFile {
 public:
  // Hidden, named after the report, and never ending in ".prom", so that a collector reading the
  // directory's *.prom files passes over it.
  static Result<TemporaryFile> create(int directory, std::string_view file_name) {
    constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    // Room for the dot and suffix within the 255 bytes a file name may have.
    const auto stem = file_name.substr(0, 200);
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
      auto bits = random_bits(attempt);
      std::string name = fmt::format(".{}.", stem);
      for (int i = 0; i < 8; ++i, bits /= kAlphabet.size()) name += kAlphabet[bits % kAlphabet.size()];
      UniqueFd fd(::openat(directory, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
      if (fd) return TemporaryFile(directory, std::move(name), std::move(fd));
      if (errno != EEXIST) return fail(system_words(errno));
    }
    return fail(system_words(EEXIST));
  }

  TemporaryFile(TemporaryFile&& other) noexcept
      : directory_(other.directory_),
        name_(std::move(other.name_)),
        fd_(std::move(other.fd_)),
        owned_(std::exchange(other.owned_, false)) {}
  TemporaryFile& operator=(TemporaryFile&&) = delete;
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() {
    fd_.reset();
    if (owned_) ::unlinkat(directory_, name_.c_str(), 0);
  }

  // The owner and group as far as this process may set them (root: both; others: a group they
  // belong to), then the mode, before anything is written: the text is never readable by more
  // users than the old report's.
  void take_over(uid_t owner, gid_t group, mode_t mode) {
    if (::fchown(fd_.get(), owner, group) != 0) (void)::fchown(fd_.get(), static_cast<uid_t>(-1), group);
    (void)::fchmod(fd_.get(), mode & 0777);
  }

  Result<void> write_all(std::string_view text) {
    while (!text.empty()) {
      const auto n = ::write(fd_.get(), text.data(), text.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(system_words(errno));
      if (n == 0) return fail(system_words(ENOSPC));
      text.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  Result<void> sync() {
    while (::fsync(fd_.get()) != 0) {
      if (errno != EINTR) return fail(system_words(errno));
    }
    return {};
  }

  Result<void> rename_to(std::string_view file_name) {
    const std::string target(file_name);
    if (::renameat(directory_, name_.c_str(), directory_, target.c_str()) != 0) return fail(system_words(errno));
    owned_ = false;
    return {};
  }

 private:
  TemporaryFile(int directory, std::string name, UniqueFd fd)
      : directory_(directory), name_(std::move(name)), fd_(std::move(fd)) {}

  int directory_;
  std::string name_;
  UniqueFd fd_;
  bool owned_ = true;
};

// Makes the rename itself durable. A file system that cannot sync a directory (EINVAL) has
// nothing more to do.
Result<void> sync_directory(int directory) {
  UniqueFd fd(::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd)
    return fail(fmt::format("the report is in place, but its directory cannot be synced: {}", system_words(errno)));
  while (::fsync(fd.get()) != 0) {
    if (errno == EINTR) continue;
    if (errno == EINVAL) break;
    return fail(fmt::format("the report is in place, but its directory cannot be synced: {}", system_words(errno)));
  }
  return {};
}

}  // namespace

double rows_per_second(std::uint64_t rows, double seconds) noexcept {
  if (!std::isfinite(seconds) || seconds <= 0) return 0;
  return static_cast<double>(rows) / seconds;
}

std::string report_json(const RunReport& report) {
  std::string out;
  JsonObject object(out);
  object.number("schema_version", kRunReportSchemaVersion);
  object.text("version", report.command_version);
  object.number("exit_status", report.exit_status);
  object.text_or_null("cause", report.cause);
  object.boolean("dry_run", report.dry_run);
  object.boolean("verify", report.verify);
  object.number("run_id", report.run_id);
  object.text("start_time", utc_time_text(report.started));
  object.text_or_null("end_time", report.ended ? std::optional(utc_time_text(*report.ended)) : std::nullopt);
  {
    JsonObject phases(object.key("phases"));
    for (const auto& phase : merged_phases(report.phases)) phases.number(phase.name, phase.seconds);
    phases.close();
  }
  object.number("accounts_fetched", report.accounts_fetched);
  object.number("mints", report.mints);
  object.number("rows_written", report.rows_written);
  object.number("rows_changed", report.rows_changed);
  object.number("rows_failed", report.rows_failed);
  object.number("accounts_skipped", report.accounts_skipped);
  object.number("rows_pruned", report.rows_pruned);
  object.text_or_null("prune_held", report.prune_held);
  object.number("rows_prune_held", report.rows_prune_held);
  object.number("rows_equal", report.rows_equal);
  object.number("rows_missing", report.rows_missing);
  object.number("rows_differing", report.rows_differing);
  object.number("rows_extra", report.rows_extra);
  object.number("context_slot", report.context_slot);
  object.number("page_size", report.page_size);
  object.number("exact_slot", report.exact_slot);
  object.number("received_bytes", report.bytes_received);
  object.number("rows_per_second", report.rows_per_second);
  if (report.ended) {
    object.number("duration_seconds", std::chrono::duration<double>(*report.ended - report.started).count());
  } else {
    object.key("duration_seconds") += "null";
  }
  object.number("database_outages", report.database_outages);
  object.number("node_retries", report.node_retries);
  {
    auto& list = object.key("failed_causes");
    list += '[';
    for (std::size_t i = 0; i < report.failed_causes.size(); ++i) {
      const auto& failed = report.failed_causes[i];
      if (i > 0) list += ',';
      JsonObject cause(list);
      cause.number("rows", failed.rows);
      cause.text("cause", failed.cause);
      cause.text_or_null("sqlstate", failed.sqlstate);
      cause.text_or_null("first_address", failed.first_address);
      cause.close();
    }
    list += ']';
  }
  object.close();
  out += '\n';
  return out;
}

std::string report_prometheus(const RunReport& report) {
  PrometheusText text;
  text.family("build_info", "The command's version, in the label version; always 1.");
  text.sample("build_info", "version", report.command_version, "1");
  if (report.exit_status) text.gauge("exit_status", kExitStatusMetricHelp, fmt::format("{}", *report.exit_status));
  text.gauge("dry_run", "1 when the run was a dry run (nothing written), else 0.", report.dry_run ? "1" : "0");
  text.gauge("verify", "1 when the run was --verify (nothing written; the table compared), else 0.",
             report.verify ? "1" : "0");
  if (report.run_id) {
    text.gauge("run_id", "The run's row in public.backfill_mint_accounts_runs (only when it took the lease).",
               fmt::format("{}", *report.run_id));
  }
  text.gauge("start_time_seconds", "When the run started, in seconds since the Unix epoch.",
             epoch_seconds_text(report.started));
  if (report.ended) {
    text.gauge("end_time_seconds", "When the run ended, in seconds since the Unix epoch.",
               epoch_seconds_text(*report.ended));
    text.gauge("duration_seconds", "How long the run took, in seconds.",
               std::chrono::duration<double>(*report.ended - report.started).count());
  }
  const auto phases = merged_phases(report.phases);
  bool any_phase = false;
  for (const auto& phase : phases) {
    const auto seconds = number_text(phase.seconds);
    if (!seconds) continue;
    if (!any_phase) text.family("phase_duration_seconds", "Time the run spent in each phase, in seconds.");
    any_phase = true;
    text.sample("phase_duration_seconds", "phase", phase.name, *seconds);
  }
  text.gauge("accounts_fetched", "Accounts the node sent.", report.accounts_fetched);
  text.gauge("mints", "Mints with readable metadata among the accounts fetched.", report.mints);
  text.gauge("rows_written", "Rows written to the table (with --skip-unchanged, unchanged ones included).",
             report.rows_written);
  text.gauge("rows_changed", "Rows the server really rewrote (only with --skip-unchanged).", report.rows_changed);
  text.gauge("rows_failed", "Accounts whose row could not be made or written.", report.rows_failed);
  text.gauge("accounts_skipped", "Accounts that are not mints with readable metadata.", report.accounts_skipped);
  text.gauge("rows_pruned", "Rows removed by --prune (only with --prune).", report.rows_pruned);
  if (report.rows_pruned) {
    text.gauge("prune_held", "1 when a guard of --prune held and nothing was deleted, else 0 (only with --prune).",
               report.prune_held ? "1" : "0");
  }
  text.gauge("rows_prune_held", "Rows --prune would have deleted, when a guard held it back.", report.rows_prune_held);
  text.gauge("rows_equal", "With --verify: rows stored as the run would write them.", report.rows_equal);
  text.gauge("rows_missing", "With --verify: rows the reply holds and the table does not.", report.rows_missing);
  text.gauge("rows_differing", "With --verify: rows stored with another version, bytes or document.",
             report.rows_differing);
  text.gauge("rows_extra", "With --verify after a full fetch: rows of mints the reply no longer holds.",
             report.rows_extra);
  text.gauge("context_slot", "The slot of the node's reply, of its first page (only when the node sent one).",
             report.context_slot);
  text.gauge("page_size", "The accounts per page the fetch asked for (only when it asked in pages).", report.page_size);
  text.gauge("exact_slot", "The slot the copy is exact at (only with --consistent, once its sweeps found it).",
             report.exact_slot);
  text.gauge("received_bytes", "Bytes received from the node.", report.bytes_received);
  text.gauge("rows_per_second", "Rows written per second of the write phase (0 when nothing was written).",
             report.rows_per_second);
  text.gauge("database_outages", "Database outages the run waited out.", report.database_outages);
  text.gauge("node_retries", "Node calls tried again after a transient failure.", report.node_retries);
  text.gauge("failed_causes", "Causes the failed rows failed for (the JSON form names them).",
             static_cast<std::uint64_t>(report.failed_causes.size()));
  return std::move(text).take();
}

Result<ReportDestination> check_report_path(const std::filesystem::path& path) {
  const auto refused = [&](std::string cause) { return tl::unexpected(report_error(path, std::move(cause))); };
  auto file_name = path.filename().string();
  if (file_name.empty() || file_name == "." || file_name == "..") {
    return refused("the path names a directory, not a file");
  }
  auto directory = path.parent_path();
  if (directory.empty()) directory = ".";
  // O_PATH: a directory this process may write to but not list still takes the report.
  UniqueFd opened(::open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!opened) {
    if (errno == ENOTDIR) return refused(fmt::format("{} is not a directory", printable(directory.string())));
    return refused(fmt::format("{}: {}", printable(directory.string()), system_words(errno)));
  }
  struct stat directory_info {};
  if (::fstat(opened.get(), &directory_info) != 0) return refused(system_words(errno));
  ReportDestination destination(path, std::move(opened), std::move(file_name));
  const int dir = destination.directory_.get();

  struct stat info {};
  if (::fstatat(dir, destination.file_name_.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
    if (auto why = not_a_report(info)) return refused(std::move(*why));
    // The sticky bit keeps anyone but the file's owner and the directory's from replacing it. Root
    // may, but the file may have been put there for this run to take as its own report, so the
    // rule is this command's for every user.
    const bool sticky = (directory_info.st_mode & S_ISVTX) != 0;
    if (sticky && info.st_uid != ::geteuid() && info.st_uid != directory_info.st_uid) {
      return refused(
          fmt::format("it belongs to another user (uid {}), in a directory where only a file's owner may replace it "
                      "(the sticky bit); remove it or name another path",
                      info.st_uid));
    }
    destination.existing_ = UniqueFd(::openat(dir, destination.file_name_.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  } else if (errno != ENOENT) {
    return refused(system_words(errno));
  }
  if (auto file = TemporaryFile::create(dir, destination.file_name_); !file) return refused(file.error().message());
  return destination;
}

Result<void> write_report(const ReportDestination& destination, const RunReport& report) {
  const auto& path = destination.path();
  const bool prometheus = destination.file_name_.ends_with(".prom");
  const auto text = prometheus ? report_prometheus(report) : report_json(report);
  const int dir = destination.directory_.get();
  const auto written = [&]() -> Result<void> {
    auto file = TemporaryFile::create(dir, destination.file_name_);
    if (!file) return tl::unexpected(std::move(file.error()));
    struct stat info {};
    if (::fstatat(dir, destination.file_name_.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
      if (auto why = not_a_report(info)) return fail(std::move(*why));
      struct stat old {};
      if (destination.existing_ && ::fstat(destination.existing_.get(), &old) == 0 && old.st_dev == info.st_dev &&
          old.st_ino == info.st_ino) {
        file->take_over(old.st_uid, old.st_gid, old.st_mode);
      }
    } else if (errno != ENOENT) {
      return fail(system_words(errno));
    }
    if (auto done = file->write_all(text); !done) return done;
    if (auto synced = file->sync(); !synced) return synced;
    if (auto renamed = file->rename_to(destination.file_name_); !renamed) return renamed;
    return sync_directory(dir);
  }();
  if (!written) return tl::unexpected(report_error(path, written.error().message()));
  return {};
}

Result<void> write_report(const std::filesystem::path& path, const RunReport& report) {
  auto destination = check_report_path(path);
  if (!destination) return tl::unexpected(std::move(destination.error()));
  return write_report(*destination, report);
}

}  // namespace ds::backfill
