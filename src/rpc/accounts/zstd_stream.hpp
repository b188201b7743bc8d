#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/error.hpp"
#include "rpc/accounts/account_limits.hpp"

struct ZSTD_DCtx_s;

namespace ds::rpc {

/// Decompresses a zstd stream that arrives in pieces, read to its end: one frame or several in a
/// row, each decoded after the previous one ends. The output is capped as it grows, so a small
/// input that expands without end costs at most the cap.
class ZstdStreamDecoder {
 public:
  /// A decoder whose output may hold at most `max_output` bytes.
  explicit ZstdStreamDecoder(std::size_t max_output);
  ~ZstdStreamDecoder();
  ZstdStreamDecoder(const ZstdStreamDecoder&) = delete;
  ZstdStreamDecoder& operator=(const ZstdStreamDecoder&) = delete;

  /// Decompresses the next piece of the stream into `out`, which must be the same vector on every
  /// call and holds unspecified bytes until finish(). Fails with TooLarge once the output passes
  /// the cap, with Undecodable on a decompression error (trailing bytes that are not a frame
  /// included); after a failure the decoder must not be used again.
  Expected<void, DataFailure> write(std::span<const std::uint8_t> piece, std::vector<std::uint8_t>& out);
  /// Ends the stream: `out` then holds exactly the decompressed bytes. Fails with Undecodable when
  /// the stream is empty or ends inside a frame, with TooLarge as write() does.
  Expected<void, DataFailure> finish(std::vector<std::uint8_t>& out);

 private:
  Expected<void, DataFailure> step(std::span<const std::uint8_t> piece, std::size_t& used,
                                   std::vector<std::uint8_t>& out);

  struct Free {
    void operator()(ZSTD_DCtx_s* ctx) const noexcept;
  };
  std::unique_ptr<ZSTD_DCtx_s, Free> ctx_;
  std::size_t ceiling_;  // the cap plus one: producing that many bytes proves the output too large
  std::size_t produced_ = 0;
  std::size_t last_hint_ = 1;  // ZSTD_decompressStream's last answer: 0 at the end of a frame
  bool last_filled_ = false;   // its last call filled the output: it may hold more
  bool saw_input_ = false;
};

}  // namespace ds::rpc
