#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "node_double/mint_generator.hpp"
#include "node_double/moving_chain.hpp"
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
  /// When it had been read whole.
  std::chrono::steady_clock::time_point received;

  /// The value of the first header named `name` (compared without case), if any.
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

/// How the double answers the paged query, getProgramAccountsV2.
enum class PagedMethod : std::uint8_t {
  Served,          ///< pages of the generated accounts
  MethodNotFound,  ///< a JSON-RPC error -32601 "Method not found", as for any unknown method
  Http400,         ///< HTTP 400 with a plain-text body saying the method is not supported
  Http501,         ///< the same with HTTP 501
};

/// "served", "method-not-found", "http-400" or "http-501".
[[nodiscard]] std::string_view to_string(PagedMethod method) noexcept;
/// The PagedMethod of one of those names; nothing for any other text.
[[nodiscard]] std::optional<PagedMethod> parse_paged_method(std::string_view name) noexcept;

/// How the double refuses a program-accounts query, as node providers do, in their words.
enum class NodeRefusal : std::uint8_t {
  None,
  /// A JSON-RPC error: "Too many accounts requested (10000001 pubkeys), Please use
  /// getProgramAccountsV2 with pagination".
  TooManyAccounts,
  /// A JSON-RPC error -32010: the program is left out of the node's secondary indexes.
  ExcludedFromIndexes,
  /// HTTP 413, the answer being too large.
  PayloadTooLarge,
  /// HTTP 403 to a query with filters, as from a provider whose filter rules they break; a query
  /// without filters is served.
  Forbidden,
  /// A JSON-RPC error -32602 to a query with filters: they break the node's rules.
  FilterRule,
  /// A JSON-RPC error: "Request deprioritized".
  Deprioritized,
};

/// "none", "too-many-accounts", "excluded-from-indexes", "http-413", "http-403", "filter-rule" or
/// "deprioritized".
[[nodiscard]] std::string_view to_string(NodeRefusal refusal) noexcept;
/// The NodeRefusal of one of those names; nothing for any other text.
[[nodiscard]] std::optional<NodeRefusal> parse_node_refusal(std::string_view name) noexcept;

/// How one node double behaves.
struct NodeDoubleConfig {
  std::string host = "127.0.0.1";
  /// 0 picks a free port; `NodeDouble::port()` tells which.
  std::uint16_t port = 0;

  GeneratorConfig accounts;
  AccountEncoding encoding = AccountEncoding::Base64;
  /// The form of the getProgramAccounts reply. Pages follow the request instead: the context form
  /// when it says "withContext": true, the plain one otherwise.
  ReplyForm form = ReplyForm::Context;
  /// The context slot; keep it at or above `accounts.last_write_slot`.
  std::uint64_t slot = 1000;
  /// An already generated reply to serve instead of generating one from the three fields above
  /// (it must have been measured: `BodyOptions::measure`).
  std::shared_ptr<const ProgramAccountsBody> prebuilt;

  /// gzip the body whenever the request's accept-encoding admits gzip (compressed as it is sent,
  /// in chunked transfer encoding).
  bool gzip = false;
  /// Send every body in chunked transfer encoding, also when its length is known.
  bool chunked = false;
  /// How much of the generated account array to keep between requests (see ProgramAccountsBody);
  /// filtered replies share a second budget of the same size. Whatever is not kept is generated
  /// again as it is sent.
  std::size_t cache_bytes = std::size_t{64} << 20;

  /// getProgramAccountsV2: served in pages (see account_pages.hpp; nothing of a page is kept, it is
  /// generated as it is sent, from its first account on), or refused as a node without it does.
  PagedMethod paged = PagedMethod::Served;
  /// Every this many pages (0: never), a page opens with the later state of an account the page
  /// before it sent (account_pages.hpp, page_at); FetchedStates knows which row must stay.
  std::uint32_t repeat_every_pages = 0;
  /// A walk that never ends, as some nodes lead one: after the first page (as usual), empty pages
  /// whose cursors go round this many cursors (0: none of this), or with `endless_empty_pages`, a
  /// new cursor on every empty page, for ever.
  std::uint32_t cursor_cycle = 0;
  bool endless_empty_pages = false;

  /// A chain that moves as its pages are asked (moving_chain.hpp): the pages show it as it stands
  /// when each is asked, at its slot then; the single call shows it as it started.
  ChainMotion motion;

  /// Refuse the single call (getProgramAccounts), or the pages, as a provider does.
  NodeRefusal refuse_single_call = NodeRefusal::None;
  NodeRefusal refuse_pages = NodeRefusal::None;

  /// Replies for the first requests, in order, one each; then `reply` for every later request.
  std::vector<Reply> script;
  Reply reply = Reply::generated();
};

/// A moving chain as it stands, and the pages it has served.
struct ChainRecord {
  std::shared_ptr<const ChainState> state;
  std::vector<ServedPage> pages;
};

/// What the double has sent so far.
struct NodeTraffic {
  /// Requests read whole.
  std::uint64_t requests = 0;
  /// Answers sent to their end (cut-off answers and those whose client went away not included).
  std::uint64_t replies = 0;
  /// Body bytes written, as sent (after gzip, without chunk framing), cut-off answers included.
  std::uint64_t body_bytes = 0;
  /// Body bytes of the last answer sent to its end.
  std::uint64_t last_body_bytes = 0;
};

/// A local JSON-RPC node: a real HTTP/1.1 server on its own thread and io_context. It answers
/// getProgramAccounts with generated accounts and getProgramAccountsV2 with pages of them (or as
/// scripted), and records every request. Other methods get a JSON-RPC "Method not found" error,
/// unreadable requests a "Parse error", bad parameters (filters, a page limit outside 1..10000, a
/// cursor the double did not issue) an "Invalid params" error (-32602).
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

  /// Counts over the accounts of the generated reply that `Reply::generated()` serves (without
  /// filters).
  [[nodiscard]] const GenerationStats& stats() const noexcept;
  /// Byte length of that reply for a request whose id is `id_json`, before any gzip.
  [[nodiscard]] std::size_t reply_size(std::string_view id_json) const;

  /// What has been received and sent so far (thread-safe).
  [[nodiscard]] NodeTraffic traffic() const;

  /// The chain as it stands and the pages served from it (thread-safe); an empty record when the
  /// chain does not move.
  [[nodiscard]] ChainRecord chain() const;

  struct Impl;

 private:
  explicit NodeDouble(std::unique_ptr<Impl> impl) noexcept;
  std::unique_ptr<Impl> impl_;
};

/// True when an accept-encoding value admits gzip (a "gzip" or "*" entry whose q is not 0).
[[nodiscard]] bool accepts_gzip(std::string_view accept_encoding) noexcept;

}  // namespace ds::tools
