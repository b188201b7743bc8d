#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace ds::tools {

/// One answer of the node double: the generated reply to the request, a fixed status and body, or
/// none at all (a reset), with optional extra headers, a delay before answering and a cut-off
/// body. Copies are cheap: a fixed body is shared.
struct Reply {
  enum class Kind : std::uint8_t {
    Generated,  ///< the JSON-RPC reply with the generated accounts (or page), echoing the request's id
    Fixed,      ///< `status` with `body` exactly as given
    Reset,      ///< no answer: the connection is reset once the request is read
  };

  Kind kind = Kind::Generated;
  unsigned status = 200;
  std::shared_ptr<const std::string> body;
  /// Extra response headers, written in this order after the standard ones.
  std::vector<std::pair<std::string, std::string>> headers;
  /// Wait this long after reading the request before answering.
  std::chrono::milliseconds delay{0};
  /// Send the full Content-Length but only this many body bytes, then close the connection.
  std::optional<std::size_t> cut_after;

  /// The generated program-accounts reply.
  [[nodiscard]] static Reply generated();
  /// Status 429 with an empty body and, when given, a "retry-after" header with `retry_after`.
  [[nodiscard]] static Reply too_many_requests(std::optional<std::string> retry_after = std::nullopt);
  /// `status` with `body` verbatim.
  [[nodiscard]] static Reply fixed(unsigned status, std::string body);
  /// No answer: once the request is read (and any delay has passed) the connection is closed
  /// with a TCP reset, so the client sees "connection reset by peer" or an empty reply.
  [[nodiscard]] static Reply reset();
  /// `status` with the contents of `path` verbatim; fails when the file cannot be read.
  [[nodiscard]] static Result<Reply> from_file(const std::filesystem::path& path, unsigned status = 200);

  /// This reply with a header added.
  [[nodiscard]] Reply with_header(std::string name, std::string value) const;
  /// This reply answered after `wait`.
  [[nodiscard]] Reply delayed(std::chrono::milliseconds wait) const;
  /// This reply cut off after `bytes` bytes of its body.
  [[nodiscard]] Reply cut_off_after(std::size_t bytes) const;
};

/// Reads a whole file into memory; fails when it cannot be opened or read.
[[nodiscard]] Result<std::string> read_file(const std::filesystem::path& path);

}  // namespace ds::tools
