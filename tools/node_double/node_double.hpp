#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "node_double/mint_generator.hpp"
#include "node_double/program_accounts_body.hpp"
#include "node_double/reply.hpp"

namespace ds::tools {

/// One HTTP request as the double received it.
struct RecordedRequest {
  std::string method;  ///< HTTP method, e.g. "POST"
  std::string target;  ///< request target, e.g. "/"
  /// Header fields in arrival order, names as sent.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  /// The value of the first header named `name` (compared without case), if any.
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

/// How one node double behaves.
struct NodeDoubleConfig {
  std::string host = "127.0.0.1";
  /// 0 picks a free port; `NodeDouble::port()` tells which.
  std::uint16_t port = 0;

  GeneratorConfig accounts;
  AccountEncoding encoding = AccountEncoding::Base64;
  ReplyForm form = ReplyForm::Context;
  std::uint64_t slot = 1000;
  /// An already generated reply to serve instead of generating one from the three fields above.
  std::shared_ptr<const ProgramAccountsBody> prebuilt;

  /// gzip the body whenever the request's accept-encoding admits gzip.
  bool gzip = false;

  /// Replies for the first requests, in order, one each; then `reply` for every later request.
  std::vector<Reply> script;
  Reply reply = Reply::generated();
};

/// A local JSON-RPC node: a real HTTP/1.1 server on its own thread and io_context. It answers
/// getProgramAccounts with generated accounts (or as scripted) and records every request. Other
/// methods get a JSON-RPC "Method not found" error, unreadable requests a "Parse error".
class NodeDouble {
 public:
  /// Generates the reply (unless prebuilt), binds `host:port`, and starts serving. Fails when the
  /// address cannot be bound or the reply cannot be generated. The server stops when the returned
  /// object is destroyed.
  [[nodiscard]] static Result<std::unique_ptr<NodeDouble>> start(NodeDoubleConfig config);

  ~NodeDouble();
  NodeDouble(const NodeDouble&) = delete;
  NodeDouble& operator=(const NodeDouble&) = delete;
  NodeDouble(NodeDouble&&) = delete;
  NodeDouble& operator=(NodeDouble&&) = delete;

  /// Closes the listener and every connection and joins the thread; safe to call twice.
  void stop() noexcept;

  /// The port actually bound.
  [[nodiscard]] std::uint16_t port() const noexcept;
  /// "http://HOST:PORT/".
  [[nodiscard]] std::string url() const;

  /// A copy of every request received so far, in arrival order.
  [[nodiscard]] std::vector<RecordedRequest> requests() const;
  [[nodiscard]] std::size_t request_count() const;

  /// Appends `replies` to the script still to be played (thread-safe).
  void push_script(std::vector<Reply> replies);

  /// The generated reply that `Reply::generated()` serves.
  [[nodiscard]] const ProgramAccountsBody& body() const noexcept;

  struct Impl;

 private:
  explicit NodeDouble(std::unique_ptr<Impl> impl) noexcept;
  std::unique_ptr<Impl> impl_;
};

/// True when an accept-encoding value admits gzip (a "gzip" or "*" entry whose q is not 0).
[[nodiscard]] bool accepts_gzip(std::string_view accept_encoding) noexcept;

}  // namespace ds::tools
