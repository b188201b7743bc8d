#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace ds::backfill {

/// The largest .env file read, in bytes (1 MiB).
inline constexpr std::uint64_t kLargestDotenv = std::uint64_t{1} << 20;

/// Finds the nearest entry named ".env" in `start` or one of its parents that is not a directory
/// (a FIFO, a device or a dangling link counts: it is the one an operator would take for the file).
std::optional<std::filesystem::path> find_dotenv(const std::filesystem::path& start);

/// Loads the first ".env" found from the working directory upward into the environment. A variable
/// that is already set is never changed, and within the file the first entry for a name wins.
/// Loading stops at the first entry that cannot be parsed. Every failure is ignored.
///
/// The file is read only when it is a regular file of at most kLargestDotenv bytes that belongs to
/// the current user or root and that neither its group nor others may write. Otherwise one line on
/// standard error names it and says why, and nothing is loaded: the search does not go on to the
/// directories above, so the file an operator finds nearest is always the one that counts.
///
/// Entries: NAME=value, optionally preceded by "export "; blank lines and lines starting with "#"
/// are skipped; a value may be wrapped in single quotes (taken as is) or double quotes (\n, \t,
/// \", \\ and \$ escapes); an unquoted value ends at " #" and is trimmed.
void load_dotenv();

/// Loads `file` as above, with the same checks (a file that does not exist is skipped silently). Returns the number of
/// entries applied or skipped as already set.
std::size_t load_dotenv_file(const std::filesystem::path& file);

}  // namespace ds::backfill
