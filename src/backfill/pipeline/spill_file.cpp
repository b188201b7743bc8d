/*
 * Stores decided accounts on disk as a sequence of tagged records and reads them back in the same
 * order. The writer gathers records in a buffer that goes to the file once it holds 1 MiB, and
 * keeps skipped accounts as a bare count until another record, or the end, forces them out.
 * Finishing flushes both and moves the descriptor to the reader, which refills its own buffer by
 * file offset and returns views into it. Writer and reader must agree byte for byte on the record
 * layout, as the file carries no header or version.
 */
#include "backfill/pipeline/spill_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <fmt/format.h>

namespace ds::backfill::pipeline {
namespace {

// The writer flushes once its buffer reaches this size, and the reader asks for at least this much
// per refill while the file has it.
constexpr std::size_t kBufferBytes = std::size_t{1} << 20;
// Written pages are pushed to disk and dropped from the page cache as the file grows: writeback
// is started for every window written, and what lies more than kCacheKept behind the end of the
// file is waited for and dropped, so at most about kCacheKept + kCacheWindow of it stays cached.
// The wait falls on pages whose writeback was started seven windows earlier, which the disk has
// written by then: with a lead of one 32 MiB window, deciding a million accounts (1.15 GB) waited
// about 0.15 s for the disk.
constexpr std::uint64_t kCacheWindow = std::uint64_t{8} << 20;
constexpr std::uint64_t kCacheKept = 7 * kCacheWindow;
constexpr std::size_t kAddressBytes = 32;

// Little-endian whatever the machine: 0x01020304 is stored as 04 03 02 01, which get_u32 reverses.
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void put_u32(std::uint8_t* out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Text as bytes: copied as one block (from chars into bytes, std::copy goes one by one).
void append_text(std::vector<std::uint8_t>& out, std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  out.insert(out.end(), bytes, bytes + text.size());
}

std::uint32_t get_u32(const std::uint8_t* in) {
  std::uint32_t value = 0;
  // Each byte is widened before the shift; as a plain int, a high byte of 0x80 or more would be
  // shifted into the sign bit.
  for (int i = 0; i < 4; ++i) value |= std::uint32_t{in[i]} << (8 * i);
  return value;
}

std::string system_words(int error_number) { return std::strerror(error_number); }

// An unlinked file in `directory`: O_TMPFILE where the file system has it, else a named file that
// is unlinked at once.
Result<UniqueFd> open_unlinked(const std::string& directory) {
  // With O_TMPFILE, O_EXCL means that the file cannot be given a name later.
  UniqueFd fd(::open(directory.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600));
  if (fd) return fd;
  const int tmpfile_error = errno;
  // These three errors can mean that O_TMPFILE is not supported here, so the named file is worth a
  // try. Others, such as a missing directory or no permission, are reported as they are.
  if (tmpfile_error != EOPNOTSUPP && tmpfile_error != EISDIR && tmpfile_error != EINVAL) {
    return fail(system_words(tmpfile_error));
  }
  // mkostemp writes the chosen name over the X's, so the string must be modifiable, and the unlink
  // that follows uses the final name.
  std::string name = (std::filesystem::path(directory) / "backfill-spill-XXXXXX").string();
  UniqueFd named(::mkostemp(name.data(), O_CLOEXEC));
  if (!named) return fail(system_words(errno));
  ::unlink(name.c_str());
  return named;
}

}  // namespace

std::filesystem::path default_spill_directory() {
  const char* tmpdir = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  return tmpdir != nullptr && *tmpdir != '\0' ? std::filesystem::path(tmpdir) : std::filesystem::path("/tmp");
}

Result<SpillWriter> SpillWriter::create(const std::filesystem::path& directory) {
  auto fd = open_unlinked(directory.string());
  if (!fd)
    return tl::unexpected(
        std::move(fd.error()).context(fmt::format("cannot create a spill file in {}", directory.string())));
  return SpillWriter(std::move(*fd), directory.string());
}

Result<void> check_spill_directory(const std::filesystem::path& directory) {
  if (auto fd = open_unlinked(directory.string()); !fd) {
    return tl::unexpected(
        std::move(fd.error()).context(fmt::format("cannot create a spill file in {}", directory.string())));
  }
  return {};
}

SpillWriter::SpillWriter(UniqueFd fd, std::string directory) : fd_(std::move(fd)), directory_(std::move(directory)) {
  // The flush comes after the append that reaches the limit, so the buffer runs over by part of a
  // record. The slack takes a short overrun without reallocating; a large row still makes the
  // buffer grow.
  buffer_.reserve(kBufferBytes + 64);
}

Error SpillWriter::write_error(int error_number) const {
  return Error(system_words(error_number)).context(fmt::format("cannot write the spill file in {}", directory_));
}

// Writes no bytes as a rule, only counts: a thousand skips in a row end up as one 5-byte record.
Result<void> SpillWriter::append_skipped() {
  if (failed_) return tl::unexpected(*failed_);
  // The count has 32 bits in the file too, so a full one is written out as its own record and
  // counting starts again from zero.
  if (pending_skips_ == std::numeric_limits<std::uint32_t>::max()) {
    if (auto flushed = flush_skips(); !flushed) return flushed;
  }
  ++pending_skips_;
  return {};
}

// Must run before another kind of record is appended, or the skips would land after an account
// that came later. Three skips and then a row become one Skipped record with count 3, followed by
// the Row record.
Result<void> SpillWriter::flush_skips() {
  if (pending_skips_ == 0) return {};
  buffer_.push_back(static_cast<std::uint8_t>(SpillRecord::Kind::Skipped));
  put_u32(buffer_, pending_skips_);
  pending_skips_ = 0;
  if (buffer_.size() >= kBufferBytes) return write_buffer();
  return {};
}

Result<void> SpillWriter::append_failure(std::string_view message) {
  if (failed_) return tl::unexpected(*failed_);
  if (auto flushed = flush_skips(); !flushed) return flushed;
  // The length field has 32 bits, so a longer message is cut to what the field can state.
  const auto length = static_cast<std::uint32_t>(std::min<std::size_t>(message.size(), UINT32_MAX));
  buffer_.push_back(static_cast<std::uint8_t>(SpillRecord::Kind::Failed));
  put_u32(buffer_, length);
  append_text(buffer_, message.substr(0, length));
  if (buffer_.size() >= kBufferBytes) return write_buffer();
  return {};
}

Result<void> SpillWriter::append_row(const chain::Pubkey& address, std::int16_t version,
                                     std::span<const std::uint8_t> bytes, std::string_view document) {
  if (failed_) return tl::unexpected(*failed_);
  if (auto flushed = flush_skips(); !flushed) return flushed;
  // Checked before any byte of the row is buffered, so a refused row leaves no partial record
  // behind. The error is kept in failed_, so later appends and finish() fail as well.
  if (bytes.size() > UINT32_MAX || document.size() > UINT32_MAX) {
    failed_ = Error("a row is larger than 4 GiB").context(fmt::format("cannot write the spill file in {}", directory_));
    return tl::unexpected(*failed_);
  }
  // The fixed head in one piece: kind, address, version, data length.
  std::array<std::uint8_t, 1 + kAddressBytes + 2 + 4> head;
  // Offsets in the 39-byte head: kind at 0, address at 1 to 32, version at 33 and 34, data length
  // at 35 to 38. SpillReader::next() reads the same positions.
  head[0] = static_cast<std::uint8_t>(SpillRecord::Kind::Row);
  std::memcpy(head.data() + 1, address.bytes().data(), kAddressBytes);
  // Going through the unsigned type keeps the bit pattern of a negative version: -1 is stored as
  // FF FF and read back as -1.
  const auto unsigned_version = static_cast<std::uint16_t>(version);
  head[1 + kAddressBytes] = static_cast<std::uint8_t>(unsigned_version);
  head[2 + kAddressBytes] = static_cast<std::uint8_t>(unsigned_version >> 8);
  put_u32(head.data() + 3 + kAddressBytes, static_cast<std::uint32_t>(bytes.size()));
  std::array<std::uint8_t, 4> document_length;
  put_u32(document_length.data(), static_cast<std::uint32_t>(document.size()));
  buffer_.insert(buffer_.end(), head.begin(), head.end());
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  buffer_.insert(buffer_.end(), document_length.begin(), document_length.end());
  append_text(buffer_, document);
  if (buffer_.size() >= kBufferBytes) return write_buffer();
  return {};
}

// Writes the whole buffer, going on after short writes. On failure written_ stays as it was
// although part of the buffer may be in the file; failed_ then blocks further appends, rewinds and
// finish().
Result<void> SpillWriter::write_buffer() {
  std::size_t done = 0;
  while (done < buffer_.size()) {
    const auto n = ::write(fd_.get(), buffer_.data() + done, buffer_.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failed_ = write_error(errno);
      return tl::unexpected(*failed_);
    }
    // A write that takes nothing without an error is reported as a full disk, since trying again
    // could loop forever.
    if (n == 0) {
      failed_ = write_error(ENOSPC);
      return tl::unexpected(*failed_);
    }
    done += static_cast<std::size_t>(n);
  }
  written_ += buffer_.size();
  buffer_.clear();
  // Hints only: a file system that does not take them (tmpfs) keeps its pages as it would anyway.
  if (written_ >= started_up_to_ + kCacheWindow) {
    ::sync_file_range(fd_.get(), static_cast<off_t>(started_up_to_), static_cast<off_t>(written_ - started_up_to_),
                      SYNC_FILE_RANGE_WRITE);
    started_up_to_ = written_;
    if (written_ >= dropped_up_to_ + kCacheKept + kCacheWindow) {
      // The first drop comes at 64 MiB written: 64 - 56 leaves 8 MiB to wait for and drop, and the
      // newest 56 MiB stay cached.
      const auto length = written_ - kCacheKept - dropped_up_to_;
      ::sync_file_range(fd_.get(), static_cast<off_t>(dropped_up_to_), static_cast<off_t>(length),
                        SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
      ::posix_fadvise(fd_.get(), static_cast<off_t>(dropped_up_to_), static_cast<off_t>(length), POSIX_FADV_DONTNEED);
      dropped_up_to_ += length;
    }
  }
  return {};
}

// A mark at or past written_ lies in the buffer, which is simply cut: with 1000 bytes in the file
// and a mark at 1500, 500 buffered bytes stay. An earlier mark means that later records have
// reached the file, so the file is cut and the whole buffer goes.
Result<void> SpillWriter::rewind(const Mark& mark) {
  if (failed_) return tl::unexpected(*failed_);
  if (mark.bytes >= written_) {
    buffer_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(mark.bytes - written_, buffer_.size())));
  } else {
    // ftruncate leaves the descriptor's position alone, and write() continues from there; without
    // the seek, the next write would leave a gap of zeros after the mark.
    if (::ftruncate(fd_.get(), static_cast<off_t>(mark.bytes)) != 0 ||
        ::lseek(fd_.get(), static_cast<off_t>(mark.bytes), SEEK_SET) < 0) {
      failed_ = write_error(errno);
      return tl::unexpected(*failed_);
    }
    written_ = mark.bytes;
    // Bytes written again after the cut need writeback and dropping again, so neither position may
    // stay beyond the new end.
    dropped_up_to_ = std::min(dropped_up_to_, written_);
    started_up_to_ = std::min(started_up_to_, written_);
    buffer_.clear();
  }
  // Skips pending at the mark may since have been flushed as a record behind it. The cut removes
  // that record, so their count has to come back.
  pending_skips_ = mark.pending_skips;
  return {};
}

Result<SpillReader> SpillWriter::finish() && {
  if (failed_) return tl::unexpected(*failed_);
  // Skips first, because flushing them adds to the buffer that is written next.
  if (auto flushed = flush_skips(); !flushed) return tl::unexpected(flushed.error());
  if (!buffer_.empty()) {
    if (auto written = write_buffer(); !written) return tl::unexpected(written.error());
  }
  // Swapping with an empty vector gives the memory back; clear() would keep the capacity.
  std::vector<std::uint8_t>().swap(buffer_);
  return SpillReader(std::move(fd_), std::move(directory_), written_);
}

SpillReader::SpillReader(UniqueFd fd, std::string directory, std::uint64_t size)
    : fd_(std::move(fd)), directory_(std::move(directory)), size_(size) {
  buffer_.reserve(kBufferBytes);
}

// Views from earlier records end here. Reads name their file offset, so resetting these fields is
// enough, and dropped_up_to_ returns to zero so that pages cached by the second pass are dropped
// too.
void SpillReader::rewind() {
  buffer_.clear();
  start_ = 0;
  offset_ = 0;
  dropped_up_to_ = 0;
}

Error SpillReader::read_error(std::string_view cause) const {
  return Error(std::string(cause)).context(fmt::format("the spill file in {} cannot be read", directory_));
}

// Gives true once `wanted` bytes lie after start_, false if the file ends before that, and an
// error if reading fails. A refill moves the unread bytes to the front and may reallocate, so
// pointers and views taken before it no longer hold.
Result<bool> SpillReader::fill(std::size_t wanted) {
  if (buffer_.size() - start_ >= wanted) return true;
  // Keep the unread bytes, at the front.
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
  offset_ += start_;
  start_ = 0;
  if (offset_ >= dropped_up_to_ + kCacheWindow) {
    ::posix_fadvise(fd_.get(), static_cast<off_t>(dropped_up_to_), static_cast<off_t>(offset_ - dropped_up_to_),
                    POSIX_FADV_DONTNEED);
    dropped_up_to_ = offset_;
  }
  // What is still on disk behind the buffered bytes; offset_ plus the buffer's size is where the
  // next read begins.
  const std::uint64_t file_left = size_ - offset_ - buffer_.size();
  if (buffer_.size() + file_left < wanted) return false;
  // Reads ahead to a full buffer, or further for a record that needs more, but not past the end:
  // with plenty left, a request for 5 bytes loads 1 MiB and one for 3 MiB loads 3 MiB.
  const std::size_t target =
      static_cast<std::size_t>(std::min<std::uint64_t>(std::max(wanted, kBufferBytes), buffer_.size() + file_left));
  std::size_t have = buffer_.size();
  buffer_.resize(target);
  while (have < target) {
    const auto n = ::pread(fd_.get(), buffer_.data() + have, target - have, static_cast<off_t>(offset_ + have));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Cuts off the zeros that resize() added, so they cannot pass for file content.
      buffer_.resize(have);
      return tl::unexpected(read_error(n < 0 ? system_words(errno) : "it is shorter than what was written"));
    }
    have += static_cast<std::size_t>(n);
  }
  return true;
}

// Asks for a record in steps, as each length is known only once the part before it is loaded.
// Every fill() counts from the start of the record, and start_ moves on only when the record is
// complete.
Result<std::optional<SpillRecord>> SpillReader::next() {
  auto has = fill(1);
  if (!has) return tl::unexpected(has.error());
  // No byte left at a record boundary is the regular end; running out later, inside a record, is
  // an error.
  if (!*has) return std::optional<SpillRecord>();
  const auto truncated = [this] { return tl::unexpected(read_error("it ends inside a record")); };
  SpillRecord record;
  const auto kind = buffer_[start_];
  switch (kind) {
    case static_cast<std::uint8_t>(SpillRecord::Kind::Skipped): {
      if (auto ok = fill(5); !ok || !*ok) return ok ? truncated() : tl::unexpected(ok.error());
      record.kind = SpillRecord::Kind::Skipped;
      record.skipped = get_u32(&buffer_[start_ + 1]);
      start_ += 5;
      return record;
    }
    case static_cast<std::uint8_t>(SpillRecord::Kind::Failed): {
      if (auto ok = fill(5); !ok || !*ok) return ok ? truncated() : tl::unexpected(ok.error());
      const std::size_t length = get_u32(&buffer_[start_ + 1]);
      if (auto ok = fill(5 + length); !ok || !*ok) return ok ? truncated() : tl::unexpected(ok.error());
      record.kind = SpillRecord::Kind::Failed;
      record.message = std::string_view(reinterpret_cast<const char*>(&buffer_[start_ + 5]), length);
      start_ += 5 + length;
      return record;
    }
    case static_cast<std::uint8_t>(SpillRecord::Kind::Row): {
      constexpr std::size_t kHead = 1 + kAddressBytes + 2 + 4;
      if (auto ok = fill(kHead); !ok || !*ok) return ok ? truncated() : tl::unexpected(ok.error());
      const std::size_t data_length = get_u32(&buffer_[start_ + kHead - 4]);
      if (auto ok = fill(kHead + data_length + 4); !ok || !*ok) return ok ? truncated() : tl::unexpected(ok.error());
      // With 165 data bytes, the document's length is at 39 + 165 = 204 and its text starts at
      // 208.
      const std::size_t document_length = get_u32(&buffer_[start_ + kHead + data_length]);
      const std::size_t total = kHead + data_length + 4 + document_length;
      if (auto ok = fill(total); !ok || !*ok) return ok ? truncated() : tl::unexpected(ok.error());
      // Taken only after the last fill(), which may have moved the buffer.
      const std::uint8_t* at = &buffer_[start_];
      chain::Pubkey::Bytes key{};
      std::copy_n(at + 1, kAddressBytes, key.begin());
      record.kind = SpillRecord::Kind::Row;
      record.address = chain::Pubkey(key);
      record.version =
          static_cast<std::int16_t>(static_cast<std::uint16_t>(at[1 + kAddressBytes] | (at[2 + kAddressBytes] << 8)));
      record.bytes = std::span<const std::uint8_t>(at + kHead, data_length);
      record.document = std::string_view(reinterpret_cast<const char*>(at + kHead + data_length + 4), document_length);
      start_ += total;
      return record;
    }
    default: return tl::unexpected(read_error(fmt::format("an unknown record kind {}", kind)));
  }
}

}  // namespace ds::backfill::pipeline
