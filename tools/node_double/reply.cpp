/*
 * Makes the reply values that describe how the node double answers a request. The static makers
 * choose the kind, while with_header, delayed and cut_off_after each return a changed copy, so
 * they can be chained and leave a shared base reply as it was.
 */
#include "node_double/reply.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "common/c_handle.hpp"

namespace ds::tools {

Reply Reply::generated() { return Reply{}; }

Reply Reply::too_many_requests(std::optional<std::string> retry_after) {
  // The body is an empty string rather than a null pointer, as for every fixed reply.
  Reply reply = fixed(429, std::string());
  if (retry_after) reply.headers.emplace_back("retry-after", std::move(*retry_after));
  return reply;
}

Reply Reply::fixed(unsigned status, std::string body) {
  Reply reply;
  reply.kind = Kind::Fixed;
  reply.status = status;
  // Held as a shared constant, so copying the reply copies a pointer and no copy can alter the
  // text of another.
  reply.body = std::make_shared<const std::string>(std::move(body));
  return reply;
}

Reply Reply::reset() {
  Reply reply;
  reply.kind = Kind::Reset;
  return reply;
}

Result<Reply> Reply::from_file(const std::filesystem::path& path, unsigned status) {
  auto body = read_file(path);
  if (!body) return tl::unexpected(std::move(body).error());
  return fixed(status, std::move(*body));
}

Reply Reply::with_header(std::string name, std::string value) const {
  Reply reply = *this;
  reply.headers.emplace_back(std::move(name), std::move(value));
  return reply;
}

Reply Reply::delayed(std::chrono::milliseconds wait) const {
  Reply reply = *this;
  reply.delay = wait;
  return reply;
}

Reply Reply::cut_off_after(std::size_t bytes) const {
  Reply reply = *this;
  reply.cut_after = bytes;
  return reply;
}

Result<std::string> read_file(const std::filesystem::path& path) {
  const UniqueFile file(std::fopen(path.c_str(), "rb"));
  if (!file) return fail(fmt::format("cannot open {}", path.string()));
  std::string content;
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  // The size is only a hint for the reservation; if it cannot be had, reading goes on and the loop
  // finds the real end.
  if (!ec) content.reserve(static_cast<std::size_t>(size));
  char chunk[65536];
  for (;;) {
    const std::size_t n = std::fread(chunk, 1, sizeof chunk, file.get());
    content.append(chunk, n);
    // A short read means either the end of the file or an error, which ferror tells apart after
    // the loop.
    if (n < sizeof chunk) break;
  }
  if (std::ferror(file.get()) != 0) return fail(fmt::format("cannot read {}", path.string()));
  return content;
}

}  // namespace ds::tools
