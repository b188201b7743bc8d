#pragma once

#include <filesystem>
#include <optional>

namespace ds::backfill {

/// Finds the first regular file named ".env" in `start` or one of its parents.
std::optional<std::filesystem::path> find_dotenv(const std::filesystem::path& start);

/// Loads the first ".env" found from the working directory upward into the environment. A variable
/// that is already set is never changed, and within the file the first entry for a name wins.
/// Loading stops at the first entry that cannot be parsed. Every failure is ignored.
///
/// The file is read only when it belongs to the current user or root and neither its group nor
/// others may write it. Otherwise one line on standard error names it, and nothing is loaded: the
/// search does not go on to the directories above, so the file an operator finds nearest is always
/// the one that counts.
///
/// Entries: NAME=value, optionally preceded by "export "; blank lines and lines starting with "#"
/// are skipped; a value may be wrapped in single quotes (taken as is) or double quotes (\n, \t,
/// \", \\ and \$ escapes); an unquoted value ends at " #" and is trimmed.
void load_dotenv();

/// Loads `file` as above, with the same owner and mode check. Returns the number of entries applied
/// or skipped as already set.
std::size_t load_dotenv_file(const std::filesystem::path& file);

}  // namespace ds::backfill
