/*
 * Compresses and decompresses gzip data through zlib, with strings as the output buffers. The
 * writer keeps one deflate stream alive across calls, so its output pieces form a single member
 * only when joined in order and ended by finish. The one-shot compressor drives that same writer,
 * while the decompressor runs its own inflate loop over one or more members.
 */
#include "node_double/gzip.hpp"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <memory>

namespace ds::tools {
namespace {

constexpr int kGzipWindow = 15 + 16;        // 32 KiB window, gzip framing
constexpr int kAutoDetectWindow = 15 + 32;  // gzip or zlib framing
constexpr std::size_t kChunk = 256 * 1024;

// Frees only zlib's inner state: the z_stream it guards is a local variable, so it must not be
// deleted.
struct InflateEnd {
  void operator()(z_stream* s) const noexcept { inflateEnd(s); }
};

// zlib counts in unsigned int: feed large inputs in slices it can take.
uInt slice(std::size_t remaining) noexcept { return static_cast<uInt>(std::min<std::size_t>(remaining, UINT_MAX / 2)); }

}  // namespace

// The header holds the stream as void, so the cast back happens here. deflateEnd needs the struct,
// hence it runs before delete.
void GzipWriter::End::operator()(void* stream) const noexcept {
  auto* z = static_cast<z_stream*>(stream);
  deflateEnd(z);
  delete z;  // NOLINT(cppcoreguidelines-owning-memory): owned through the unique_ptr
}

Result<GzipWriter> GzipWriter::create() {
  GzipWriter writer;
  // Kept on the heap because zlib's state points back to its z_stream; moving the writer then
  // moves just the pointer. make_unique zeroes the struct, which selects zlib's default
  // allocators.
  auto stream = std::make_unique<z_stream>();
  if (deflateInit2(stream.get(), Z_BEST_SPEED, Z_DEFLATED, kGzipWindow, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return fail("deflateInit2 failed");
  }
  // Handed over only after a successful init, so End does not run on a stream that was not set up.
  writer.stream_.reset(stream.release());
  return writer;
}

Result<void> GzipWriter::write(std::string_view in, std::string& out) { return run(in, false, out); }

Result<void> GzipWriter::finish(std::string& out) { return run({}, true, out); }

Result<void> GzipWriter::run(std::string_view in, bool finishing, std::string& out) {
  auto& stream = *static_cast<z_stream*>(stream_.get());
  std::string_view rest = in;
  // The body runs at least once, so finish, which passes no input, still reaches deflate.
  do {
    const uInt take = slice(rest.size());
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(rest.data()));
    stream.avail_in = take;
    // Only the final slice may carry Z_FINISH; on an earlier one it would end the member before
    // the remaining input.
    const bool last = finishing && take == rest.size();
    int status = Z_OK;
    // A full output buffer may mean more is waiting, so deflate is called again. When finishing,
    // the loop also goes on until zlib reports the stream's end.
    do {
      const std::size_t used = out.size();
      out.resize(used + kChunk);
      stream.next_out = reinterpret_cast<Bytef*>(out.data() + used);
      stream.avail_out = static_cast<uInt>(kChunk);
      status = deflate(&stream, last ? Z_FINISH : Z_NO_FLUSH);
      // Trims the unused tail: with 262044 of 262144 bytes left free, 100 bytes are kept.
      out.resize(used + kChunk - stream.avail_out);
      // Z_BUF_ERROR is let through, since it just means there was nothing to do, as after a call
      // that exactly filled the buffer.
      if (status == Z_STREAM_ERROR) return fail("deflate failed");
    } while (stream.avail_out == 0 || (last && status != Z_STREAM_END));
    rest.remove_prefix(take);
  } while (!rest.empty());
  return {};
}

Result<std::string> gzip_compress(std::span<const std::string_view> pieces) {
  auto writer = GzipWriter::create();
  if (!writer) return tl::unexpected(std::move(writer).error());
  std::string out;
  for (const auto piece : pieces) {
    if (auto written = writer->write(piece, out); !written) return tl::unexpected(std::move(written).error());
  }
  if (auto finished = writer->finish(out); !finished) return tl::unexpected(std::move(finished).error());
  return out;
}

Result<std::string> gzip_decompress(std::string_view compressed) {
  z_stream stream{};
  if (inflateInit2(&stream, kAutoDetectWindow) != Z_OK) return fail("inflateInit2 failed");
  const std::unique_ptr<z_stream, InflateEnd> guard(&stream);

  std::string out;
  std::string_view rest = compressed;
  bool ended = false;
  while (!rest.empty()) {
    if (ended) {
      // A further member follows the one that just ended.
      if (inflateReset(&stream) != Z_OK) return fail("inflateReset failed");
      ended = false;
    }
    const uInt take = slice(rest.size());
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(rest.data()));
    stream.avail_in = take;
    int status = Z_OK;
    do {
      const std::size_t used = out.size();
      out.resize(used + kChunk);
      stream.next_out = reinterpret_cast<Bytef*>(out.data() + used);
      stream.avail_out = static_cast<uInt>(kChunk);
      status = inflate(&stream, Z_NO_FLUSH);
      out.resize(used + kChunk - stream.avail_out);
      if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) {
        return fail("corrupt gzip data");
      }
    } while (stream.avail_in > 0 && status != Z_STREAM_END);
    // Drops only what inflate consumed. If a member ends after 60 bytes of a 100-byte slice,
    // avail_in is 40 and those bytes start the next member.
    rest.remove_prefix(take - stream.avail_in);
    ended = status == Z_STREAM_END;
  }
  // Empty input also lands here, as the loop never ran and no member ended.
  if (!ended) return fail("gzip data ends inside a member");
  return out;
}

}  // namespace ds::tools
