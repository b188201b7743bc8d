/*
 * Runs an HTTP server on its own thread that answers JSON-RPC account queries with generated data,
 * or with scripted replies and refusals. For each request, serve records it, picks a Reply, lets
 * read_call and prepare_generated turn the body into an Answer, and streams that through a
 * BodySender. An Answer mostly holds views and a generator, so large account arrays are made while
 * they are sent. Connections are coroutines on a single io thread; the mutex guards what they
 * share with the thread that owns the NodeDouble. start must succeed before any other method is
 * used, and stop joins the thread.
 */
#include "node_double/node_double.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <thread>

#include "common/text.hpp"
#include "node_double/account_pages.hpp"
#include "node_double/gzip.hpp"

namespace ds::tools {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using asio::ip::tcp;

namespace {

// Makes each asynchronous call return its error code as the first tuple element instead of
// throwing, so a dropped connection is an ordinary branch.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
// 64 MiB. A longer request makes the read fail, and the connection closes without an answer.
constexpr std::size_t kRequestBodyLimit = 64 * 1024 * 1024;
constexpr std::string_view kWhitespace = " \t";

constexpr std::string_view kPagedMethod = "getProgramAccountsV2";

// The parts of a JSON-RPC request that the reply depends on.
struct RpcCall {
  // Stays false when the body is not a JSON object; the reply is then a parse error with a null
  // id.
  bool readable = false;
  // Already JSON text, pasted unquoted into the reply: a string id keeps its quotes, and a missing
  // id is answered as null.
  std::string id_json = "null";
  std::string method;
  /// The server-side filters of a program-accounts call; nothing when they cannot be read.
  std::optional<std::vector<AccountFilter>> filters;
  /// Their text, as the cache of filtered replies knows them.
  std::string filters_json;

  // The parameters of a page; `page_error` says which one cannot be used.
  std::uint32_t limit = kDefaultPageLimit;
  std::optional<std::string> pagination_key;
  // 0 stands for a request without changedSinceSlot, which is also how the moving chain recognises
  // a new walk.
  std::uint64_t changed_since_slot = 0;
  bool with_context = false;
  std::string page_error;
};

// Boost.JSON stores an integer as int64 when it fits and as uint64 above that, so both are tried:
// 5 arrives as int64, 9223372036854775808 as uint64. Negative numbers, 5.0 and "5" give nothing.
std::optional<std::uint64_t> unsigned_of(const boost::json::value& value) {
  if (value.is_uint64()) return value.get_uint64();
  if (value.is_int64() && value.get_int64() >= 0) return static_cast<std::uint64_t>(value.get_int64());
  return std::nullopt;
}

// Reads the page members of a getProgramAccountsV2 configuration; null counts as absent.
void read_page_params(const boost::json::object& fields, RpcCall& call) {
  // Turns a member that is null into a null pointer, so the checks below need only one test for
  // both ways of leaving it out.
  const auto given = [&](std::string_view key) {
    const auto* value = fields.if_contains(key);
    return value != nullptr && !value->is_null() ? value : nullptr;
  };
  if (const auto* limit = given("limit")) {
    const auto number = unsigned_of(*limit);
    // Compared at 64 bits before the cast below, so a huge number is judged by its real value and
    // not by its low 32 bits.
    if (!number || *number < kMinPageLimit || *number > kMaxPageLimit) {
      call.page_error = fmt::format("Invalid params: limit must be between {} and {}", kMinPageLimit, kMaxPageLimit);
      // Reading stops at the first unusable member; the later ones keep their defaults, which does
      // not matter because prepare_page answers with page_error.
      return;
    }
    call.limit = static_cast<std::uint32_t>(*number);
  }
  if (const auto* key = given("paginationKey")) {
    if (!key->is_string()) {
      call.page_error = "Invalid params: paginationKey must be a string";
      return;
    }
    call.pagination_key = std::string(key->get_string());
  }
  if (const auto* slot = given("changedSinceSlot")) {
    const auto number = unsigned_of(*slot);
    if (!number) {
      call.page_error = "Invalid params: changedSinceSlot must be a slot number";
      return;
    }
    call.changed_since_slot = *number;
  }
  if (const auto* context = given("withContext")) {
    if (!context->is_bool()) {
      call.page_error = "Invalid params: withContext must be true or false";
      return;
    }
    call.with_context = context->get_bool();
  }
}

// Does not fail: whatever cannot be read leaves its default in the call, and the prepare functions
// choose the error from that.
RpcCall read_call(std::string_view body) {
  RpcCall call;
  boost::system::error_code ec;
  const boost::json::value value = boost::json::parse(body, ec);
  if (ec || !value.is_object()) return call;
  call.readable = true;
  const auto& object = value.get_object();
  if (const auto* id = object.if_contains("id")) call.id_json = boost::json::serialize(*id);
  // A method that is missing or not a string stays empty, which matches no known name and ends as
  // "Method not found".
  if (const auto* method = object.if_contains("method"); method != nullptr && method->is_string()) {
    call.method = std::string(method->get_string());
  }
  const auto* params = object.if_contains("params");
  const auto* list = params != nullptr ? params->if_array() : nullptr;
  const boost::json::value no_config;
  // The configuration is the second parameter, after the program id, which is not looked at. With
  // fewer than two parameters a null value stands in for it.
  const auto& config = list != nullptr && list->size() > 1 ? (*list)[1] : no_config;
  call.filters = read_filters(config);
  if (const auto* fields = config.if_object(); fields != nullptr) {
    // Serialising the parsed value drops differences in whitespace, so those share a cache entry;
    // the same filters in another order get one of their own.
    if (fields->contains("filters")) call.filters_json = boost::json::serialize(fields->at("filters"));
    // Page members are read for the paged method alone, so an odd limit in a getProgramAccounts
    // call causes no error.
    if (call.method == kPagedMethod) read_page_params(*fields, call);
  }
  return call;
}

// The message goes in without JSON escaping, so it must hold no quote, backslash or control
// character. id_json must already be valid JSON.
std::string rpc_error(int code, std::string_view message, std::string_view id_json) {
  return fmt::format(R"({{"jsonrpc":"2.0","error":{{"code":{},"message":"{}"}},"id":{}}})", code, message, id_json);
}

std::string_view reason(unsigned status) {
  const auto known = http::int_to_status(status);
  // A code Beast has no name for still gets a reason: 299 is sent as "299 Status".
  if (known == http::status::unknown) return "Status";
  const auto text = http::obsolete_reason(known);
  return {text.data(), text.size()};
}

// Pieces of a streamed body: generated accounts are written, and compressed output sent, in
// pieces of about this size.
constexpr std::size_t kSendChunk = 512 * 1024;
constexpr std::string_view kCrlf = "\r\n";

// Writes one answer: the head, then the body piece by piece, gzip-compressed as it goes when
// asked, framed by Content-Length (the caller's head says so) or in chunks. With a cut-off point,
// it stops after that many body bytes as sent (a chunk that holds the point is announced whole).
class BodySender {
 public:
  // Keeps a reference to the socket, which must outlive the sender. One sender serves one answer,
  // called in the order start, send as often as needed, finish.
  BodySender(tcp::socket& socket, bool chunked, std::optional<std::size_t> cut_after)
      : socket_(socket), chunked_(chunked), cut_after_(cut_after) {}

  // Each call returns false once the connection failed or the cut-off point is reached: the caller
  // then closes the connection.
  asio::awaitable<bool> start(std::string_view head, bool gzip) {
    // The compressor is made before the head goes out, so that a failure here leaves nothing half
    // sent.
    if (gzip) {
      auto writer = GzipWriter::create();
      if (!writer) co_return false;
      gzip_.emplace(std::move(*writer));
    }
    auto [ec, written] = co_await asio::async_write(socket_, asio::buffer(head.data(), head.size()), kUseTuple);
    co_return !ec;
  }

  // The bytes are compressed, copied or sent before this completes, so the caller may reuse its
  // buffer afterwards, as serve does with its text. A true result can mean that they are only held
  // back.
  asio::awaitable<bool> send(std::string_view bytes) {
    if (gzip_) {
      if (!gzip_->write(bytes, packed_)) co_return false;
      // The size tested is that of the compressed output, so many calls may pass before anything
      // reaches the socket.
      if (packed_.size() < kSendChunk) co_return true;
      const bool sent = co_await emit({packed_, {}});
      packed_.clear();
      co_return sent;
    }
    // Small pieces (the envelope, a short head) wait to go out with the next one.
    if (pending_.size() + bytes.size() < kSendChunk) {
      pending_ += bytes;
      co_return true;
    }
    // The waiting bytes and the new ones leave in a single write, which avoids copying a large
    // piece into pending_.
    const bool sent = co_await emit({pending_, bytes});
    pending_.clear();
    co_return sent;
  }

  // Flushes what send held back and then ends the chunked body. Without this call a short answer
  // would not be sent at all, because it never fills a piece.
  asio::awaitable<bool> finish() {
    if (gzip_ && !gzip_->finish(packed_)) co_return false;
    if (!co_await emit({gzip_ ? std::string_view(packed_) : std::string_view(pending_), {}})) co_return false;
    if (!chunked_) co_return true;
    constexpr std::string_view kLastChunk = "0\r\n\r\n";
    auto [ec, written] =
        co_await asio::async_write(socket_, asio::buffer(kLastChunk.data(), kLastChunk.size()), kUseTuple);
    co_return !ec;
  }

  [[nodiscard]] std::uint64_t body_bytes() const noexcept { return sent_; }

 private:
  // Sends the two parts as one chunk (or as they are, with a known length).
  asio::awaitable<bool> emit(std::array<std::string_view, 2> parts) {
    const std::size_t size = parts[0].size() + parts[1].size();
    // A chunk of size 0 marks the end of a chunked body, so an empty piece must not be written as
    // one.
    if (size == 0) co_return true;
    bool cut = false;
    if (cut_after_) {
      // The bytes left before the cut-off point. With cut_after 100, 90 bytes sent and parts of 4
      // and 20, room is 10: the parts shrink to 4 and 6, and the size line below still announces
      // all 24 as hex 18.
      std::size_t room = *cut_after_ - std::min<std::size_t>(*cut_after_, sent_);
      cut = size >= room;
      for (auto& part : parts) {
        part = part.substr(0, room);
        room -= part.size();
      }
    }
    std::string size_line;
    std::vector<asio::const_buffer> buffers;
    if (chunked_) {
      size_line = fmt::format("{:x}\r\n", size);
      buffers.emplace_back(size_line.data(), size_line.size());
    }
    for (const auto part : parts) {
      if (!part.empty()) buffers.emplace_back(part.data(), part.size());
    }
    // A cut chunk has not reached its announced end, so its closing line break is left out and the
    // client sees a body that breaks off.
    if (chunked_ && !cut) buffers.emplace_back(kCrlf.data(), kCrlf.size());
    // The buffers only point at size_line and the parts, which live in this coroutine's frame or
    // with the caller until the write is done.
    auto [ec, written] = co_await asio::async_write(socket_, buffers, kUseTuple);
    if (ec) co_return false;
    sent_ += parts[0].size() + parts[1].size();
    // Reaching the cut-off point is reported like a failure, even when the body happens to end
    // exactly there, so the caller closes the connection.
    co_return !cut;
  }

  tcp::socket& socket_;
  bool chunked_;
  std::optional<std::size_t> cut_after_;
  std::optional<GzipWriter> gzip_;
  // Compressed output not yet sent; unused without gzip.
  std::string packed_;
  // Plain bytes waiting for a fuller piece; unused with gzip, where packed_ takes this part.
  std::string pending_;
  // Counts body bytes after compression and without the chunk framing, which is also the measure
  // for cut_after_.
  std::uint64_t sent_ = 0;
};

// What one answer sends after its head: `front`, the kept head of an account array and the rest
// of the array, generated as it is sent, then `last`. A fixed answer has only `last`. The views
// point into `body` or into the owned texts, so an Answer stays where it was made.
struct Answer {
  unsigned status = 200;
  std::string_view content_type = "application/json";
  // Holds the shared reply alive while front and cached point into it.
  std::shared_ptr<const ProgramAccountsBody> body;
  std::string owned_front;
  std::string owned_last;
  std::string_view front;
  std::string_view cached;
  // Left empty when the kept head already covers the whole array, or when the answer has no array.
  std::optional<AccountArrayStream> rest;
  std::string_view last;
  /// The body's length, when known before it is sent.
  std::optional<std::size_t> length;

  // Leaves the HTTP status alone: a JSON-RPC error goes out under the status of the picked Reply,
  // unlike plain_text, which sets its own.
  void error(int code, std::string_view message, std::string_view id_json) {
    owned_last = rpc_error(code, message, id_json);
    last = owned_last;
    length = last.size();
  }
};

}  // namespace

std::string_view to_string(PagedMethod method) noexcept {
  switch (method) {
    case PagedMethod::Served: return "served";
    case PagedMethod::MethodNotFound: return "method-not-found";
    case PagedMethod::Http400: return "http-400";
    case PagedMethod::Http501: return "http-501";
  }
  return "served";
}

std::string_view to_string(NodeRefusal refusal) noexcept {
  switch (refusal) {
    case NodeRefusal::None: return "none";
    case NodeRefusal::TooManyAccounts: return "too-many-accounts";
    case NodeRefusal::ExcludedFromIndexes: return "excluded-from-indexes";
    case NodeRefusal::PayloadTooLarge: return "http-413";
    case NodeRefusal::Forbidden: return "http-403";
    case NodeRefusal::FilterRule: return "filter-rule";
    case NodeRefusal::Deprioritized: return "deprioritized";
  }
  return "none";
}

// Matches against to_string, so the accepted names are the printed ones. A new refusal must be
// added to this list too, or its name is rejected.
std::optional<NodeRefusal> parse_node_refusal(std::string_view name) noexcept {
  for (const auto refusal :
       {NodeRefusal::None, NodeRefusal::TooManyAccounts, NodeRefusal::ExcludedFromIndexes, NodeRefusal::PayloadTooLarge,
        NodeRefusal::Forbidden, NodeRefusal::FilterRule, NodeRefusal::Deprioritized}) {
    if (to_string(refusal) == name) return refusal;
  }
  return std::nullopt;
}

// Compares with to_string in the same way; its list must also follow the enumeration.
std::optional<PagedMethod> parse_paged_method(std::string_view name) noexcept {
  for (const auto method :
       {PagedMethod::Served, PagedMethod::MethodNotFound, PagedMethod::Http400, PagedMethod::Http501}) {
    if (to_string(method) == name) return method;
  }
  return std::nullopt;
}

// Of a field sent more than once, the first value in order of arrival is returned.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [field, value] : headers) {
    if (iequals(field, name)) return value;
  }
  return std::nullopt;
}

// Goes through the comma-separated codings and accepts the first gzip or * entry that is not
// refused. For "br, gzip;q=0.5", br is passed over and gzip is taken, since a weight above zero
// only expresses preference.
bool accepts_gzip(std::string_view accept_encoding) noexcept {
  std::string_view rest = accept_encoding;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    const std::string_view item = trim(rest.substr(0, comma), kWhitespace);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    const auto semicolon = item.find(';');
    const std::string_view coding = trim(item.substr(0, semicolon), kWhitespace);
    if (!iequals(coding, "gzip") && coding != "*") continue;
    if (semicolon == std::string_view::npos) return true;
    const std::string_view params = trim(item.substr(semicolon + 1), kWhitespace);
    if (iequals(params.substr(0, 2), "q=")) {
      const std::string_view q = trim(params.substr(2), kWhitespace);
      // A weight made up of nothing but zeros and dots is zero, so "0" and "0.000" refuse the
      // coding without parsing a number.
      if (!q.empty() && q.find_first_not_of("0.") == std::string_view::npos) continue;  // q=0: refused
    }
    return true;
  }
  return false;
}

namespace {

void plain_text(unsigned status, std::string text, Answer& answer) {
  answer.status = status;
  answer.content_type = "text/plain";
  answer.owned_last = std::move(text);
  answer.last = answer.owned_last;
  answer.length = answer.last.size();
}

// Fills `answer` with `refusal`'s answer to `call`; false when it does not apply (a rule about
// filters, to a call without them), and the call is served.
bool refuse(NodeRefusal refusal, const RpcCall& call, Answer& answer) {
  // Unreadable filters count as none here. Such a single call therefore gets past the rules about
  // filters and receives the error about unreadable filters from prepare_generated.
  const bool filtered = call.filters && !call.filters->empty();
  switch (refusal) {
    case NodeRefusal::None: return false;
    case NodeRefusal::TooManyAccounts:
      answer.error(-32600,
                   "Too many accounts requested (10000001 pubkeys), Please use getProgramAccountsV2 with pagination",
                   call.id_json);
      return true;
    case NodeRefusal::ExcludedFromIndexes:
      answer.error(-32010,
                   fmt::format("{} excluded from account secondary indexes; this RPC method unavailable for key",
                               kTokenProgramId),
                   call.id_json);
      return true;
    case NodeRefusal::PayloadTooLarge:
      plain_text(413, "the answer would be larger than this node sends\n", answer);
      return true;
    case NodeRefusal::Forbidden:
      if (!filtered) return false;
      plain_text(403, "Forbidden\n", answer);
      return true;
    case NodeRefusal::FilterRule:
      if (!filtered) return false;
      answer.error(-32602, "Invalid params: a memcmp filter is taken only beside a dataSize filter", call.id_json);
      return true;
    case NodeRefusal::Deprioritized: answer.error(-32603, "Request deprioritized", call.id_json); return true;
  }
  return false;
}

}  // namespace

// The io thread runs every connection, while the owner's thread calls the public methods. The
// mutex guards script, requests, traffic, filtered and the moving chain. config, body, port and
// first_chain are set before the thread starts and only read afterwards, so they are used without
// it.
struct NodeDouble::Impl {
  NodeDoubleConfig config;
  std::shared_ptr<const ProgramAccountsBody> body;
  // Declared before everything the connections use, so it is destroyed last among them: its
  // destructor drops the suspended connection coroutines.
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  std::thread thread;

  mutable std::mutex mutex;
  std::deque<Reply> script;
  std::vector<RecordedRequest> requests;

  NodeTraffic traffic;

  // Replies to filtered calls, made on first use, by the filters' text; together they keep at
  // most `config.cache_bytes` of account text.
  std::map<std::string, std::shared_ptr<const ProgramAccountsBody>> filtered;
  // The account text already kept for filtered replies, in bytes; body_for takes it off the budget
  // of the next one.
  std::size_t filtered_cached = 0;

  // The moving chain, when it moves, and the chain as it started, which the single call shows.
  std::optional<MovingChain> chain;
  // Stays as it was at the start while the chain moves on, so filtered single calls do not depend
  // on how many pages were served.
  std::shared_ptr<const ChainState> first_chain;

  asio::awaitable<void> accept_loop();
  asio::awaitable<void> serve(tcp::socket socket);
  // Fills `answer` with the generated reply to `call` (or its JSON-RPC error); false when the
  // reply cannot be made, and the connection is closed instead.
  bool prepare_generated(const RpcCall& call, Answer& answer);
  bool prepare_page(const RpcCall& call, Answer& answer);
  Reply record_and_pick(const RecordedRequest& request);
  void count_sent(std::uint64_t body_bytes, bool whole);
  // Requires call.filters to hold a value; prepare_generated checks that first.
  Result<std::shared_ptr<const ProgramAccountsBody>> body_for(const RpcCall& call);
};

Result<std::shared_ptr<const ProgramAccountsBody>> NodeDouble::Impl::body_for(const RpcCall& call) {
  // An empty filter list is served from the body made at start and takes no place in the cache.
  if (call.filters->empty()) return body;
  const std::lock_guard lock(mutex);
  // Creates an empty entry on first sight. If the build fails the entry stays empty, so the next
  // call with the same filters tries again.
  auto& cached = filtered[call.filters_json];
  if (!cached) {
    BodyOptions options;
    // What is left of the shared budget: with cache_bytes 100 and 70 in use, this reply may keep
    // 30. The min stops the unsigned subtraction at 0.
    options.cache_bytes = config.cache_bytes - std::min(filtered_cached, config.cache_bytes);
    options.measure = false;
    options.chain = first_chain;
    auto built =
        ProgramAccountsBody::build(body->config(), body->encoding(), body->form(), config.slot, *call.filters, options);
    if (!built) return tl::unexpected(std::move(built.error()));
    cached = std::make_shared<const ProgramAccountsBody>(std::move(*built));
    filtered_cached += cached->cached().size();
  }
  return cached;
}

bool NodeDouble::Impl::prepare_generated(const RpcCall& call, Answer& answer) {
  // Decides in a fixed order: unreadable body, method, configured refusal, filters. The first that
  // applies gives the answer, and only a call that passes them all reaches the account data.
  if (!call.readable) {
    answer.error(-32700, "Parse error", "null");
    return true;
  }
  if (call.method == kPagedMethod) return prepare_page(call, answer);
  if (call.method != "getProgramAccounts") {
    answer.error(-32601, "Method not found", call.id_json);
    return true;
  }
  if (refuse(config.refuse_single_call, call, answer)) return true;
  if (!call.filters) {
    answer.error(-32602, "Invalid params: unreadable filters", call.id_json);
    return true;
  }
  auto served = body_for(call);
  if (!served) return false;
  answer.body = std::move(*served);
  answer.front = answer.body->prefix();
  answer.cached = answer.body->cached();
  // When the kept text does not hold the whole array, a generator carries on from where it ends.
  if (!answer.body->complete()) {
    auto rest = answer.body->rest();
    if (!rest) return false;
    answer.rest.emplace(std::move(*rest));
  }
  answer.owned_last = answer.body->suffix(call.id_json);
  answer.last = answer.owned_last;
  // May stay empty when the body cannot tell its size; serve then sends the answer in chunks.
  answer.length = answer.body->size(call.id_json);
  return true;
}

// Answers one page. The configured handling of the method comes first, then bad parameters, then
// refusals. A request stopped by any of these does not reach the moving chain, so it neither
// advances the slot nor appears in the page record.
bool NodeDouble::Impl::prepare_page(const RpcCall& call, Answer& answer) {
  switch (config.paged) {
    case PagedMethod::Served: break;
    case PagedMethod::MethodNotFound: answer.error(-32601, "Method not found", call.id_json); return true;
    case PagedMethod::Http400:
    case PagedMethod::Http501:
      plain_text(config.paged == PagedMethod::Http400 ? 400 : 501,
                 fmt::format("method {} is not supported\n", kPagedMethod), answer);
      return true;
  }
  if (!call.filters) {
    answer.error(-32602, "Invalid params: unreadable filters", call.id_json);
    return true;
  }
  if (!call.page_error.empty()) {
    answer.error(-32602, call.page_error, call.id_json);
    return true;
  }
  if (refuse(config.refuse_pages, call, answer)) return true;
  const GeneratorConfig& accounts = body->config();
  std::uint64_t slot = config.slot;
  // The envelope around the page's accounts, with the cursor of the next page (none: the last).
  const auto frame = [&](std::optional<std::string> next) {
    answer.owned_front =
        call.with_context
            ? fmt::format(
                  R"({{"jsonrpc":"2.0","result":{{"context":{{"slot":{},"apiVersion":"{}"}},"value":{{"accounts":)",
                  slot, kApiVersion)
            : std::string(R"({"jsonrpc":"2.0","result":{"accounts":)");
    answer.front = answer.owned_front;
    const std::string cursor = next ? fmt::format(R"("{}")", *next) : "null";
    // Closes what owned_front opened. With a context the accounts sit one level deeper, in
    // "value", hence the additional brace.
    answer.owned_last =
        fmt::format(R"(,"paginationKey":{}}}{},"id":{}}})", cursor, call.with_context ? "}" : "", call.id_json);
    answer.last = answer.owned_last;
  };
  // A detour replaces the way to the second page by empty pages whose cursors lead to one another.
  const bool detours = config.cursor_cycle > 0 || config.endless_empty_pages;
  PageStart start;
  if (call.pagination_key) {
    if (const auto step = detours ? decode_detour_cursor(accounts, *call.pagination_key) : std::nullopt) {
      // An empty page that leads on to the next cursor of the detour: round the cycle, or a new one.
      const std::uint64_t next = config.endless_empty_pages ? *step + 1 : (*step + 1) % config.cursor_cycle;
      frame(encode_detour_cursor(accounts, next));
      // No generator is set for an empty page, so the empty array is added to the front. The view
      // is taken again because the append may move the text.
      answer.owned_front += "[]";
      answer.front = answer.owned_front;
      return true;
    }
    const auto named = decode_cursor(accounts, *call.pagination_key);
    // A key that is neither a detour step nor a cursor of this configuration is an error, not a
    // fresh start from the first page.
    if (!named) {
      answer.error(-32602, "Invalid params: unknown pagination key", call.id_json);
      return true;
    }
    start = *named;
  }
  const PageSpan page = page_at(accounts.accounts, call.limit, config.repeat_every_pages, start);
  ArrayPosition from;
  from.next_index = page.start.begin;
  ArraySpan span;
  span.end = page.end;
  span.changed_since_slot = call.changed_since_slot;
  span.later_state_of = page.repeated;
  if (chain) {
    const std::lock_guard lock(mutex);
    // The lock covers only the step of the chain. The state it returns is immutable and shared
    // with the span, so the page is generated later without the lock and unaffected by further
    // motion.
    auto served = chain->serve_page(page.start.begin, call.changed_since_slot);
    slot = served.slot;
    span.chain = std::move(served.state);
  }
  auto stream = AccountArrayStream::create(accounts, body->encoding(), *call.filters, from, {}, span);
  if (!stream) return false;
  answer.rest.emplace(std::move(*stream));
  // The first page carries real accounts but points into the detour, so a walk that follows its
  // cursors does not get to the second page of accounts.
  if (detours && page.start.number == 0) {
    frame(encode_detour_cursor(accounts, 0));
  } else {
    // The last page has no next cursor, which frame writes as null.
    frame(page.next ? std::optional<std::string>(encode_cursor(accounts, *page.next)) : std::nullopt);
  }
  return true;
}

// Scripted replies are used up one per request, in order and across all connections; after that
// every request gets config.reply.
Reply NodeDouble::Impl::record_and_pick(const RecordedRequest& request) {
  const std::lock_guard lock(mutex);
  requests.push_back(request);
  ++traffic.requests;
  if (script.empty()) return config.reply;
  Reply next = std::move(script.front());
  script.pop_front();
  return next;
}

void NodeDouble::Impl::count_sent(std::uint64_t body_bytes, bool whole) {
  const std::lock_guard lock(mutex);
  traffic.body_bytes += body_bytes;
  // An answer that was cut off or failed adds its bytes to the total but does not count as a
  // reply, nor does it replace the last size.
  if (whole) {
    ++traffic.replies;
    traffic.last_body_bytes = body_bytes;
  }
}

asio::awaitable<void> NodeDouble::Impl::accept_loop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kUseTuple);
    if (ec) {
      // A closed acceptor ends the loop; any other accept error leads to another try.
      if (!acceptor.is_open()) co_return;
      continue;
    }
    boost::system::error_code ignored;
    // Small last pieces go out at once instead of waiting for the client to acknowledge earlier
    // ones.
    socket.set_option(tcp::no_delay(true), ignored);
    // The handler drops any exception, so a connection that fails ends alone and the others go on.
    asio::co_spawn(io, serve(std::move(socket)), [](const std::exception_ptr&) {});
  }
}

asio::awaitable<void> NodeDouble::Impl::serve(tcp::socket socket) {
  // Lives across requests, because a read may already have taken in the first bytes of the next
  // one.
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(kRequestBodyLimit);
    // The header is read on its own so that the interim answer below can go out before the body is
    // awaited.
    auto [head_ec, head_bytes] = co_await http::async_read_header(socket, buffer, parser, kUseTuple);
    if (head_ec) co_return;
    // Clients that announce their body wait for this interim answer (curl does for large bodies).
    if (iequals(std::string_view(parser.get()[http::field::expect]), "100-continue")) {
      constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [continue_ec, continue_bytes] =
          co_await asio::async_write(socket, asio::buffer(kContinue.data(), kContinue.size()), kUseTuple);
      if (continue_ec) co_return;
    }
    auto [read_ec, read_bytes] = co_await http::async_read(socket, buffer, parser, kUseTuple);
    if (read_ec) co_return;

    auto request = parser.release();
    RecordedRequest recorded;
    recorded.method = std::string(request.method_string());
    recorded.target = std::string(request.target());
    for (const auto& field : request) recorded.headers.emplace_back(field.name_string(), field.value());
    recorded.body = std::move(request.body());
    recorded.received = std::chrono::steady_clock::now();
    const bool keep_alive = request.keep_alive();
    const bool gzip = config.gzip && accepts_gzip(request[http::field::accept_encoding]);

    // Recorded before the delay, so a test can see the request while its reply is still held back.
    const Reply reply = record_and_pick(recorded);
    if (reply.delay.count() > 0) {
      asio::steady_timer timer(socket.get_executor(), reply.delay);
      // Suspends this connection only; the io thread goes on serving the others.
      co_await timer.async_wait(kUseTuple);
    }

    if (reply.kind == Reply::Kind::Reset) {
      // Linger 0: close sends a reset instead of an orderly end.
      boost::system::error_code ignored;
      socket.set_option(asio::socket_base::linger(true, 0), ignored);
      socket.close(ignored);
      co_return;
    }

    Answer answer;
    answer.status = reply.status;
    if (reply.kind == Reply::Kind::Fixed) {
      if (reply.body) answer.last = *reply.body;
      answer.length = answer.last.size();
    } else if (!prepare_generated(read_call(recorded.body), answer)) {
      // Leaving here destroys the socket, so the client sees the connection close without a status
      // line.
      co_return;
    }
    // The compressed length is not known before the body has been sent, so gzip rules out
    // Content-Length, as does an answer of unknown length.
    const bool chunked = gzip || config.chunked || !answer.length;
    // After a cut body the client cannot find the start of another reply, so the connection is not
    // kept.
    const bool close = !keep_alive || reply.cut_after.has_value();
    std::string head = fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\n", answer.status, reason(answer.status),
                                   answer.content_type);
    if (chunked) {
      head += "Transfer-Encoding: chunked\r\n";
    } else {
      fmt::format_to(std::back_inserter(head), "Content-Length: {}\r\n", *answer.length);
    }
    if (gzip) head += "Content-Encoding: gzip\r\n";
    for (const auto& [name, value] : reply.headers) fmt::format_to(std::back_inserter(head), "{}: {}\r\n", name, value);
    if (close) head += "Connection: close\r\n";
    head += "\r\n";

    BodySender sender(socket, chunked, reply.cut_after);
    bool sent = co_await sender.start(head, gzip);
    // The parts must go out in this order, since together they form one JSON text: front, kept
    // accounts, generated accounts, last.
    if (sent) sent = co_await sender.send(answer.front);
    if (sent) sent = co_await sender.send(answer.cached);
    if (answer.rest) {
      std::string text;
      while (sent && !answer.rest->done()) {
        text.clear();
        // A generator failure ends the sending like a lost connection does: the head is already
        // out, so no error status can follow.
        sent = answer.rest->fill(text, kSendChunk).has_value();
        if (sent) sent = co_await sender.send(text);
      }
    }
    if (sent) sent = co_await sender.send(answer.last);
    if (sent) sent = co_await sender.finish();
    // Counted for broken answers too, with the body bytes whose writes succeeded.
    count_sent(sender.body_bytes(), sent);
    if (!sent || close) {
      boost::system::error_code ignored;
      socket.shutdown(tcp::socket::shutdown_both, ignored);
      socket.close(ignored);
      co_return;
    }
  }
}

NodeDouble::NodeDouble(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}

NodeDouble::~NodeDouble() { stop(); }

// Prepares everything, binds the port and only then starts the thread, so each failure is returned
// before any thread runs and a returned double is already listening.
Result<std::unique_ptr<NodeDouble>> NodeDouble::start(NodeDoubleConfig config) {
  auto impl = std::make_unique<Impl>();
  if (config.prebuilt) {
    // stats() dereferences the counts without a check, so a prebuilt body must bring them.
    if (!config.prebuilt->stats()) return fail("the prebuilt accounts reply was not measured");
    impl->body = config.prebuilt;
  } else {
    BodyOptions options;
    options.cache_bytes = config.cache_bytes;
    // Unborn places matter even when the chain stands still, because the reply must leave them
    // out.
    if (config.motion.moves() || config.motion.unborn_share > 0) {
      options.chain =
          std::make_shared<const ChainState>(config.accounts, config.motion.unborn_share, std::vector<ChainChange>{});
    }
    auto built = ProgramAccountsBody::build(config.accounts, config.encoding, config.form, config.slot, options);
    if (!built) return tl::unexpected(std::move(built).error().context("cannot generate the accounts reply"));
    impl->body = std::make_shared<const ProgramAccountsBody>(std::move(*built));
  }
  if (config.motion.moves() || config.motion.unborn_share > 0) {
    impl->chain.emplace(config.accounts, config.motion, config.slot);
    impl->first_chain = impl->chain->state();
  }
  impl->script.assign(config.script.begin(), config.script.end());
  // Moved last, since the steps above still read from it; from here on only impl->config is valid.
  impl->config = std::move(config);

  boost::system::error_code ec;
  const auto address = asio::ip::make_address(impl->config.host, ec);
  if (ec) return fail(fmt::format("bad listen address {}: {}", impl->config.host, ec.message()));
  const tcp::endpoint endpoint(address, impl->config.port);
  const auto cannot_listen = [&] {
    return fail(fmt::format("cannot listen on {}:{}: {}", impl->config.host, impl->config.port, ec.message()));
  };
  impl->acceptor.open(endpoint.protocol(), ec);
  // Lets a new double take a port on which connections of an earlier one are still winding down.
  if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  // Asks the socket instead of the configuration, so port 0 yields the port the system chose.
  if (!ec) impl->port = impl->acceptor.local_endpoint(ec).port();
  if (ec) return cannot_listen();

  // Queued before the thread starts, because io.run returns at once when it has no work.
  asio::co_spawn(impl->io, impl->accept_loop(), [](const std::exception_ptr&) {});
  // The Impl stays at the same address when its unique_ptr moves into the NodeDouble, so the
  // thread can keep this pointer.
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] {
    try {
      raw->io.run();
    } catch (...) {  // NOLINT(bugprone-empty-catch): the server just stops; tests see refused connections
    }
  });
  return std::unique_ptr<NodeDouble>(new NodeDouble(std::move(impl)));
}

// Can be called more than once: after the join the thread is no longer joinable and the call
// returns. Must not be called from the io thread, which would wait for itself.
void NodeDouble::stop() noexcept {
  if (!impl_ || !impl_->thread.joinable()) return;
  Impl* raw = impl_.get();
  // Posted so that the acceptor is closed on the thread that uses it, as asio sockets are not safe
  // to share.
  asio::post(raw->io, [raw] {
    boost::system::error_code ignored;
    raw->acceptor.close(ignored);
    raw->io.stop();
  });
  // Once this returns no connection runs any more, and requests, traffic and chain can still be
  // read.
  raw->thread.join();
}

std::uint16_t NodeDouble::port() const noexcept { return impl_->port; }

std::string NodeDouble::url() const { return fmt::format("http://{}:{}/", impl_->config.host, impl_->port); }

// Returns a copy, as the io thread may add to the list as soon as the lock is released.
std::vector<RecordedRequest> NodeDouble::requests() const {
  const std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

std::size_t NodeDouble::request_count() const {
  const std::lock_guard lock(impl_->mutex);
  return impl_->requests.size();
}

// Added behind the replies still waiting; can be called while the server runs.
void NodeDouble::push_script(std::vector<Reply> replies) {
  const std::lock_guard lock(impl_->mutex);
  for (auto& reply : replies) impl_->script.push_back(std::move(reply));
}

const GenerationStats& NodeDouble::stats() const noexcept { return *impl_->body->stats(); }

// The length of the unfiltered single reply before compression, or 0 when the body does not know
// it.
std::size_t NodeDouble::reply_size(std::string_view id_json) const { return impl_->body->size(id_json).value_or(0); }

// State and page record are taken under one lock, so they belong to the same moment. Without a
// moving chain the record is empty.
ChainRecord NodeDouble::chain() const {
  const std::lock_guard lock(impl_->mutex);
  if (!impl_->chain) return {};
  return {impl_->chain->state(), impl_->chain->pages()};
}

NodeTraffic NodeDouble::traffic() const {
  const std::lock_guard lock(impl_->mutex);
  return impl_->traffic;
}

}  // namespace ds::tools
