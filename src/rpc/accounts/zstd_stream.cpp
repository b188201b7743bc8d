#include "rpc/accounts/zstd_stream.hpp"

#include <algorithm>
#include <limits>

#include <zstd.h>

#include "common/c_handle.hpp"

namespace ds::rpc {

void ZstdStreamDecoder::Free::operator()(ZSTD_DCtx_s* ctx) const noexcept { CDeleter<&ZSTD_freeDCtx>{}(ctx); }

ZstdStreamDecoder::ZstdStreamDecoder(std::size_t max_output)
    : ctx_(ZSTD_createDCtx()),
      ceiling_(max_output == std::numeric_limits<std::size_t>::max() ? max_output : max_output + 1) {}

ZstdStreamDecoder::~ZstdStreamDecoder() = default;

// One call of the decompressor on what is left of `piece` from `used`, into the free end of `out`,
// which first grows when it is full: doubling, never past the ceiling.
Expected<void, DataFailure> ZstdStreamDecoder::step(std::span<const std::uint8_t> piece, std::size_t& used,
                                                    std::vector<std::uint8_t>& out) {
  if (produced_ == out.size()) {
    if (out.size() >= ceiling_) return tl::unexpected(DataFailure::TooLarge);
    std::size_t size = std::max<std::size_t>(out.size() * 2, ZSTD_DStreamOutSize());
    // A frame header may promise any size; it only sizes the first buffer, and never past the cap.
    if (out.empty() && !piece.empty()) {
      const unsigned long long declared = ZSTD_getFrameContentSize(piece.data(), piece.size());
      if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != ZSTD_CONTENTSIZE_ERROR) {
        size = static_cast<std::size_t>(std::min<unsigned long long>(std::max(declared, 1ull), ceiling_));
      }
    }
    out.resize(std::min(size, ceiling_));
  }
  ZSTD_outBuffer dst{out.data() + produced_, out.size() - produced_, 0};
  ZSTD_inBuffer in{piece.data(), piece.size(), used};
  const std::size_t hint = ZSTD_decompressStream(ctx_.get(), &dst, &in);
  if (ZSTD_isError(hint)) return tl::unexpected(DataFailure::Undecodable);
  used = in.pos;
  produced_ += dst.pos;
  last_hint_ = hint;
  last_filled_ = dst.pos == dst.size;
  return {};
}

Expected<void, DataFailure> ZstdStreamDecoder::write(std::span<const std::uint8_t> piece,
                                                     std::vector<std::uint8_t>& out) {
  if (!ctx_) return tl::unexpected(DataFailure::Undecodable);
  if (piece.empty()) return {};
  if (!saw_input_) {
    saw_input_ = true;
    out.clear();
  }
  std::size_t used = 0;
  while (used < piece.size()) {
    if (auto done = step(piece, used, out); !done) return done;
  }
  return {};
}

Expected<void, DataFailure> ZstdStreamDecoder::finish(std::vector<std::uint8_t>& out) {
  if (!ctx_ || !saw_input_) return tl::unexpected(DataFailure::Undecodable);
  // All input is in. 0 means the last frame ended and was flushed; otherwise the decoder either
  // still holds output (it filled the buffer last time) or wants input that never comes.
  while (last_hint_ != 0) {
    if (!last_filled_) return tl::unexpected(DataFailure::Undecodable);
    std::size_t used = 0;
    if (auto done = step({}, used, out); !done) return done;
  }
  if (produced_ >= ceiling_) return tl::unexpected(DataFailure::TooLarge);
  out.resize(produced_);
  return {};
}

}  // namespace ds::rpc
