#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "chain/pubkey.hpp"
#include "common/c_handle.hpp"
#include "common/error.hpp"

namespace ds::backfill::pipeline {

/// One record of the spill file, in the order the accounts came: a run of skipped accounts, an
/// account that failed before its write (with the warning's words), or a row to write. Views into
/// the reader's buffer, valid until its next read.
struct SpillRecord {
  enum class Kind : std::uint8_t { Skipped = 'S', Failed = 'F', Row = 'R' };
  Kind kind = Kind::Skipped;
  std::uint32_t skipped = 0;            // Skipped: how many accounts in a row
  std::string_view message;             // Failed
  chain::Pubkey address;                // Row
  std::int16_t version = 0;             // Row
  std::span<const std::uint8_t> bytes;  // Row: the account's data
  std::string_view document;            // Row: the ledger record as compact JSON text
};

class SpillReader;

/// Where rows wait for their writes unless the operator says otherwise: TMPDIR, else /tmp.
[[nodiscard]] std::filesystem::path default_spill_directory();

/// Writes the decided accounts into an unlinked temporary file in `directory`, through a buffer,
/// so that what waits for the writers costs disk, not memory. The file has no name: it is gone when
/// the process ends, however it ends. Written pages are pushed out and dropped from the page cache
/// as the file grows, so the cache it leaves behind (which a memory cgroup counts) stays small.
///
/// Used by one thread at a time. A write that fails is sticky: every later append fails the same way.
class SpillWriter {
 public:
  /// Fails with "cannot create a spill file in {directory}" over the system's words.
  static Result<SpillWriter> create(const std::filesystem::path& directory);

  SpillWriter(SpillWriter&&) noexcept = default;
  SpillWriter& operator=(SpillWriter&&) noexcept = default;
  SpillWriter(const SpillWriter&) = delete;
  SpillWriter& operator=(const SpillWriter&) = delete;
  ~SpillWriter() = default;

  Result<void> append_skipped();
  Result<void> append_failure(std::string_view message);
  Result<void> append_row(const chain::Pubkey& address, std::int16_t version, std::span<const std::uint8_t> bytes,
                          std::string_view document);

  /// Where the file stands, for rewind().
  struct Mark {
    std::uint64_t bytes = 0;
    std::uint32_t pending_skips = 0;
  };
  [[nodiscard]] Mark mark() const noexcept { return {written_ + buffer_.size(), pending_skips_}; }
  /// Drops every record appended after `mark` (the accounts of a fetch attempt that failed), so
  /// that the next append follows what was there at the mark. Fails as a write does.
  Result<void> rewind(const Mark& mark);

  /// Bytes appended so far (buffered ones included).
  [[nodiscard]] std::uint64_t bytes() const noexcept { return written_ + buffer_.size() + (pending_skips_ ? 5 : 0); }

  /// Writes out what is buffered and hands the file over for reading from its start.
  Result<SpillReader> finish() &&;

 private:
  SpillWriter(UniqueFd fd, std::string directory);
  Result<void> append(std::span<const std::uint8_t> piece);
  Result<void> flush_skips();
  Result<void> write_buffer();
  Error write_error(int error_number) const;

  UniqueFd fd_;
  std::string directory_;
  std::vector<std::uint8_t> buffer_;
  std::uint64_t written_ = 0;        // bytes in the file
  std::uint64_t started_up_to_ = 0;  // bytes whose writeback has been started
  std::uint64_t dropped_up_to_ = 0;  // bytes pushed out of the page cache
  std::uint32_t pending_skips_ = 0;  // skipped accounts not recorded yet
  std::optional<Error> failed_;
};

/// Whether a spill file can be made in `directory`, for refusing a bad --spill-dir before the run
/// starts: makes one and lets it go. Fails as SpillWriter::create does.
[[nodiscard]] Result<void> check_spill_directory(const std::filesystem::path& directory);

/// Reads a finished spill file from its start, record by record.
class SpillReader {
 public:
  /// The next record, or nothing at the end of the file. Fails on a read error or a file that
  /// does not hold what was written ("the spill file in {directory} cannot be read").
  Result<std::optional<SpillRecord>> next();
  [[nodiscard]] std::uint64_t bytes() const noexcept { return size_; }
  /// Reads again from the first record.
  void rewind();

 private:
  friend class SpillWriter;
  SpillReader(UniqueFd fd, std::string directory, std::uint64_t size);
  Result<bool> fill(std::size_t wanted);  // at least `wanted` bytes after start_, unless at the end
  Error read_error(std::string_view cause) const;

  UniqueFd fd_;
  std::string directory_;
  std::uint64_t size_ = 0;
  std::uint64_t offset_ = 0;  // file offset of buffer_[0]
  std::uint64_t dropped_up_to_ = 0;
  std::vector<std::uint8_t> buffer_;
  std::size_t start_ = 0;  // first unread byte in buffer_
};

}  // namespace ds::backfill::pipeline
