#include "rpc/accounts/zstd_stream.hpp"

#include <algorithm>
#include <memory>

#include <zstd.h>

namespace ds::rpc {
namespace {

struct DCtxDeleter {
  void operator()(ZSTD_DCtx* ctx) const noexcept { ZSTD_freeDCtx(ctx); }
};
using DCtxPtr = std::unique_ptr<ZSTD_DCtx, DCtxDeleter>;

// A frame header may promise any size; trust it for the first allocation only up to this much.
constexpr std::size_t kMaxInitialCapacity = std::size_t{1} << 26;

}  // namespace

std::optional<std::vector<std::uint8_t>> zstd_decompress_stream(std::span<const std::uint8_t> compressed) {
  if (compressed.empty()) return std::nullopt;
  const DCtxPtr ctx(ZSTD_createDCtx());
  if (!ctx) return std::nullopt;

  std::size_t capacity = ZSTD_DStreamOutSize();
  const unsigned long long declared = ZSTD_getFrameContentSize(compressed.data(), compressed.size());
  if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != ZSTD_CONTENTSIZE_ERROR) {
    capacity =
        std::max<std::size_t>(1, static_cast<std::size_t>(std::min<unsigned long long>(declared, kMaxInitialCapacity)));
  }
  std::vector<std::uint8_t> out(capacity);
  std::size_t produced = 0;

  ZSTD_inBuffer in{compressed.data(), compressed.size(), 0};
  for (;;) {
    if (produced == out.size()) out.resize(out.size() * 2);
    ZSTD_outBuffer dst{out.data() + produced, out.size() - produced, 0};
    const std::size_t hint = ZSTD_decompressStream(ctx.get(), &dst, &in);
    if (ZSTD_isError(hint)) return std::nullopt;
    produced += dst.pos;
    if (in.pos < in.size) continue;
    // All input consumed: 0 means the last frame ended exactly here. Otherwise the decoder either
    // still holds output (it filled the buffer) or wants more input, which never comes.
    if (hint == 0) break;
    if (dst.pos < dst.size) return std::nullopt;
  }
  out.resize(produced);
  return out;
}

}  // namespace ds::rpc
