#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace ds::tools {

/// A gzip stream (one member) compressed piece by piece: each call appends to `out` what zlib
/// has ready, so the caller can send it and clear `out` between calls.
class GzipWriter {
 public:
  [[nodiscard]] static Result<GzipWriter> create();

  /// Compresses `in`, appending the output zlib gives out so far.
  [[nodiscard]] Result<void> write(std::string_view in, std::string& out);
  /// Ends the stream, appending the rest of the output and the trailer.
  [[nodiscard]] Result<void> finish(std::string& out);

 private:
  struct End {
    void operator()(void* stream) const noexcept;
  };
  GzipWriter() = default;
  [[nodiscard]] Result<void> run(std::string_view in, bool finishing, std::string& out);

  std::unique_ptr<void, End> stream_;
};

/// Compresses the concatenation of `pieces` into one gzip stream (one member), without joining
/// them first. Fails only when zlib does.
[[nodiscard]] Result<std::string> gzip_compress(std::span<const std::string_view> pieces);

/// Decompresses a gzip stream (one or more members) completely; fails on corrupt or cut input.
[[nodiscard]] Result<std::string> gzip_decompress(std::string_view compressed);

}  // namespace ds::tools
