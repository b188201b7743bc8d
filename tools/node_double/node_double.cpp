/*
 * Runs a small HTTP/1.1 server on one background thread that answers JSON-RPC calls with generated
 * or scripted replies. start builds or adopts the reply body, binds the listener, then launches
 * the thread; from there accept_loop spawns one serve coroutine per connection. serve reads a
 * request, records it, takes the next scripted reply or the default one, and streams the answer
 * through BodySender, which handles gzip, chunk framing and the cut-off point. The io thread and
 * the callers' threads meet in the script, the recorded requests and the traffic counts, so these
 * are reached under one mutex.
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
#include "node_double/gzip.hpp"

namespace ds::tools {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using asio::ip::tcp;

namespace {

// Delivers errors as the first tuple element instead of throwing them, so a client that
// disconnects ends its coroutine through a plain return.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
// A request body above 64 MiB makes the read fail, and serve then ends the connection without an
// answer.
constexpr std::size_t kRequestBodyLimit = 64 * 1024 * 1024;
constexpr std::string_view kWhitespace = " \t";

// The parts of a JSON-RPC request that the reply depends on.
struct RpcCall {
  bool readable = false;
  // Already JSON text, ready to be pasted into a reply; a request without an id is answered with
  // null.
  std::string id_json = "null";
  std::string method;
  /// The server-side filters of a getProgramAccounts call; nothing when they cannot be read.
  std::optional<std::vector<AccountFilter>> filters;
  /// Their text, as the cache of filtered replies knows them.
  std::string filters_json;
};

// Parsing reports through the error code, so malformed text gives a call with readable false. A
// valid JSON value that is not an object, such as a batch array, ends the same way.
RpcCall read_call(std::string_view body) {
  RpcCall call;
  boost::system::error_code ec;
  const boost::json::value value = boost::json::parse(body, ec);
  if (ec || !value.is_object()) return call;
  call.readable = true;
  const auto& object = value.get_object();
  if (const auto* id = object.if_contains("id")) call.id_json = boost::json::serialize(*id);
  if (const auto* method = object.if_contains("method"); method != nullptr && method->is_string()) {
    call.method = std::string(method->get_string());
  }
  const auto* params = object.if_contains("params");
  const auto* list = params != nullptr ? params->if_array() : nullptr;
  // Stands in when params is absent, is not an array or has fewer than two elements. It must
  // outlive config, which is a reference to one of the two.
  const boost::json::value no_config;
  const auto& config = list != nullptr && list->size() > 1 ? (*list)[1] : no_config;
  call.filters = read_filters(config);
  if (const auto* fields = config.if_object(); fields != nullptr && fields->contains("filters")) {
    // The serialized text is the cache key, so the same filters listed in another order make a
    // separate entry. Without a filters field the key stays empty.
    call.filters_json = boost::json::serialize(fields->at("filters"));
  }
  return call;
}

// The message goes in without escaping, so it must hold no quotes or backslashes; id_json must
// already be valid JSON.
std::string rpc_error(int code, std::string_view message, std::string_view id_json) {
  return fmt::format(R"({{"jsonrpc":"2.0","error":{{"code":{},"message":"{}"}},"id":{}}})", code, message, id_json);
}

std::string_view reason(unsigned status) {
  const auto known = http::int_to_status(status);
  // A scripted status may be a number the HTTP library has no name for; the status line then gets
  // this neutral word.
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
  // Borrows the socket, which must outlive the sender. Calls go start, then send any number of
  // times, then finish; after a false result no further call may follow.
  BodySender(tcp::socket& socket, bool chunked, std::optional<std::size_t> cut_after)
      : socket_(socket), chunked_(chunked), cut_after_(cut_after) {}

  // Each call returns false once the connection failed or the cut-off point is reached: the caller
  // then closes the connection.
  asio::awaitable<bool> start(std::string_view head, bool gzip) {
    // The compressor is created before the head is written, so a failure here leaves nothing on
    // the wire.
    if (gzip) {
      auto writer = GzipWriter::create();
      if (!writer) co_return false;
      gzip_.emplace(std::move(*writer));
    }
    auto [ec, written] = co_await asio::async_write(socket_, asio::buffer(head.data(), head.size()), kUseTuple);
    co_return !ec;
  }

  asio::awaitable<bool> send(std::string_view bytes) {
    if (gzip_) {
      if (!gzip_->write(bytes, packed_)) co_return false;
      // Compressed output gathers over several calls and leaves once it reaches 512 KiB; finish
      // sends the remainder.
      if (packed_.size() < kSendChunk) co_return true;
      const bool sent = co_await emit({packed_, {}});
      // emit was given a view into this buffer, so it may be cleared only after the write has
      // completed.
      packed_.clear();
      co_return sent;
    }
    // Small pieces (the envelope, a short head) wait to go out with the next one.
    if (pending_.size() + bytes.size() < kSendChunk) {
      pending_ += bytes;
      co_return true;
    }
    // The held bytes and the new piece go out together without being joined in memory: 60 held
    // bytes and a piece of 524288 make one chunk of 524348.
    const bool sent = co_await emit({pending_, bytes});
    pending_.clear();
    co_return sent;
  }

  asio::awaitable<bool> finish() {
    // Closing the gzip stream appends its final output to packed_, so this has to come before the
    // last emit.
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
    // A chunk of length zero marks the end of a chunked body, so an empty piece must not be
    // written as one.
    if (size == 0) co_return true;
    bool cut = false;
    if (cut_after_) {
      // The inner minimum keeps the unsigned subtraction from wrapping. With a cut-off at 1000,
      // 900 bytes sent and parts of 60 and 80, room is 100: the first part goes whole, the second
      // is trimmed to 40, and the result is false.
      std::size_t room = *cut_after_ - std::min<std::size_t>(*cut_after_, sent_);
      // A cut-off point that falls exactly at the end of these parts counts as reached too.
      cut = size >= room;
      for (auto& part : parts) {
        part = part.substr(0, room);
        room -= part.size();
      }
    }
    // The buffers below only point at this text, so it lives in the coroutine frame until the
    // write is done.
    std::string size_line;
    std::vector<asio::const_buffer> buffers;
    if (chunked_) {
      // Uses the size taken before trimming, in hexadecimal as chunked coding requires: 140 bytes
      // are announced as 8c even if 100 of them follow.
      size_line = fmt::format("{:x}\r\n", size);
      buffers.emplace_back(size_line.data(), size_line.size());
    }
    for (const auto part : parts) {
      if (!part.empty()) buffers.emplace_back(part.data(), part.size());
    }
    if (chunked_ && !cut) buffers.emplace_back(kCrlf.data(), kCrlf.size());
    auto [ec, written] = co_await asio::async_write(socket_, buffers, kUseTuple);
    if (ec) co_return false;
    // Counts the trimmed parts without size lines or line ends, so the cut-off point is measured
    // in body bytes alone.
    sent_ += parts[0].size() + parts[1].size();
    co_return !cut;
  }

  tcp::socket& socket_;
  bool chunked_;
  std::optional<std::size_t> cut_after_;
  // Holding a value is what switches send and finish to the compressed path; packed_ serves that
  // path and pending_ the plain one.
  std::optional<GzipWriter> gzip_;
  std::string packed_;
  std::string pending_;
  std::uint64_t sent_ = 0;
};

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [field, value] : headers) {
    if (iequals(field, name)) return value;
  }
  return std::nullopt;
}

// Walks the comma-separated entries and stops at the first that admits gzip. For "br, gzip;q=0.5"
// it skips br, then accepts gzip because its q is not zero.
bool accepts_gzip(std::string_view accept_encoding) noexcept {
  std::string_view rest = accept_encoding;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    const std::string_view item = trim(rest.substr(0, comma), kWhitespace);
    // After the last entry there is no comma, so rest becomes empty and the loop ends.
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    const auto semicolon = item.find(';');
    const std::string_view coding = trim(item.substr(0, semicolon), kWhitespace);
    if (!iequals(coding, "gzip") && coding != "*") continue;
    if (semicolon == std::string_view::npos) return true;
    const std::string_view params = trim(item.substr(semicolon + 1), kWhitespace);
    if (iequals(params.substr(0, 2), "q=")) {
      const std::string_view q = trim(params.substr(2), kWhitespace);
      // Zero is recognised from the text without parsing a number: "0" and "0.000" consist of
      // zeros and dots alone, while "0.5" does not.
      if (!q.empty() && q.find_first_not_of("0.") == std::string_view::npos) continue;  // q=0: refused
    }
    return true;
  }
  return false;
}

// config and body are set before the thread starts and not changed afterwards, so they are read
// without the lock.
struct NodeDouble::Impl {
  NodeDoubleConfig config;
  std::shared_ptr<const ProgramAccountsBody> body;
  // Declared before everything the connections use, so it is destroyed last among them: its
  // destructor drops the suspended connection coroutines.
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  std::thread thread;

  // Guards script, requests, traffic, filtered and filtered_cached.
  mutable std::mutex mutex;
  std::deque<Reply> script;
  std::vector<RecordedRequest> requests;

  NodeTraffic traffic;

  // Replies to filtered calls, made on first use, by the filters' text; together they keep at
  // most `config.cache_bytes` of account text.
  std::map<std::string, std::shared_ptr<const ProgramAccountsBody>> filtered;
  std::size_t filtered_cached = 0;

  asio::awaitable<void> accept_loop();
  asio::awaitable<void> serve(tcp::socket socket);
  Reply record_and_pick(const RecordedRequest& request);
  void count_sent(std::uint64_t body_bytes, bool whole);
  Result<std::shared_ptr<const ProgramAccountsBody>> body_for(const RpcCall& call);
};

// Requires call.filters to hold a value, which serve checks first. An empty list gets the shared
// unfiltered body. The lock stays held while a filtered body is built, so callers asking for
// counts or requests wait that long.
Result<std::shared_ptr<const ProgramAccountsBody>> NodeDouble::Impl::body_for(const RpcCall& call) {
  if (call.filters->empty()) return body;
  const std::lock_guard lock(mutex);
  // The lookup inserts an empty pointer for a new key. If the build fails it stays empty, and the
  // next call with these filters tries again.
  auto& cached = filtered[call.filters_json];
  if (!cached) {
    BodyOptions options;
    // Hands over what is left of the shared budget: with 64 MiB allowed and 50 MiB used, the new
    // body may keep 14 MiB. The minimum prevents wrapping below zero.
    options.cache_bytes = config.cache_bytes - std::min(filtered_cached, config.cache_bytes);
    options.measure = false;
    auto built =
        ProgramAccountsBody::build(body->config(), body->encoding(), body->form(), config.slot, *call.filters, options);
    if (!built) return tl::unexpected(std::move(built.error()));
    cached = std::make_shared<const ProgramAccountsBody>(std::move(*built));
    filtered_cached += cached->cached().size();
  }
  return cached;
}

// Recording and picking share one lock, so script entries are used up in the order requests are
// recorded, across all connections.
Reply NodeDouble::Impl::record_and_pick(const RecordedRequest& request) {
  const std::lock_guard lock(mutex);
  requests.push_back(request);
  ++traffic.requests;
  if (script.empty()) return config.reply;
  Reply next = std::move(script.front());
  script.pop_front();
  return next;
}

// An answer that was cut off or failed adds its bytes but leaves the reply count and the last size
// untouched.
void NodeDouble::Impl::count_sent(std::uint64_t body_bytes, bool whole) {
  const std::lock_guard lock(mutex);
  traffic.body_bytes += body_bytes;
  if (whole) {
    ++traffic.replies;
    traffic.last_body_bytes = body_bytes;
  }
}

asio::awaitable<void> NodeDouble::Impl::accept_loop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kUseTuple);
    if (ec) {
      // stop closes the acceptor, which ends the loop; after other accept errors the listener goes
      // on.
      if (!acceptor.is_open()) co_return;
      continue;
    }
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    // The empty handler absorbs an exception from one connection, which keeps it from leaving
    // io.run and ending the server for all the others.
    asio::co_spawn(io, serve(std::move(socket)), [](const std::exception_ptr&) {});
  }
}

asio::awaitable<void> NodeDouble::Impl::serve(tcp::socket socket) {
  // Lives outside the loop because a read may take in the start of the next request on a
  // kept-alive connection.
  beast::flat_buffer buffer;
  for (;;) {
    // A parser handles a single message, so each round needs a new one.
    http::request_parser<http::string_body> parser;
    parser.body_limit(kRequestBodyLimit);
    // The header is read by itself so that an expected interim answer can go out before the body
    // is awaited. A client closing an idle connection also ends up in the return below.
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
    // Moving the body out above leaves the header fields intact, so they can still be consulted
    // here.
    const bool keep_alive = request.keep_alive();
    const bool gzip = config.gzip && accepts_gzip(request[http::field::accept_encoding]);

    // The request is recorded before any delay, so a caller can see it while the answer is still
    // pending.
    const Reply reply = record_and_pick(recorded);
    if (reply.delay.count() > 0) {
      // Waiting suspends this connection's coroutine alone; the thread keeps serving the others.
      asio::steady_timer timer(socket.get_executor(), reply.delay);
      co_await timer.async_wait(kUseTuple);
    }

    // What to send: one fixed piece, or the generated reply: its envelope around the kept head of
    // the account array and the rest of the array, generated as it is sent; `last` ends either.
    std::string owned;
    std::string_view last;
    std::shared_ptr<const ProgramAccountsBody> generated;
    std::optional<std::size_t> length;
    if (reply.kind == Reply::Kind::Fixed) {
      // A view into reply, which lives until the end of this round; a fixed reply without a body
      // gets length 0.
      if (reply.body) last = *reply.body;
      length = last.size();
    } else {
      const RpcCall call = read_call(recorded.body);
      if (!call.readable) {
        owned = rpc_error(-32700, "Parse error", "null");
      } else if (call.method != "getProgramAccounts") {
        owned = rpc_error(-32601, "Method not found", call.id_json);
      } else if (!call.filters) {
        owned = rpc_error(-32602, "Invalid params: unreadable filters", call.id_json);
      } else if (auto served = body_for(call); !served) {
        // No head has been written yet, so the client sees the connection close without an answer.
        co_return;
      } else {
        // Shared ownership keeps the body alive while views into it are being sent.
        generated = std::move(*served);
        owned = generated->suffix(call.id_json);
        length = generated->size(call.id_json);
      }
      last = owned;
      if (!generated) length = last.size();
    }

    // The compressed length is not known when the head is written, so gzip always implies chunks,
    // as does a generated body without a known length.
    const bool chunked = gzip || config.chunked || !length;
    // After a cut-off the client could not tell where a next answer begins, so the connection
    // cannot be reused.
    const bool close = !keep_alive || reply.cut_after.has_value();
    std::string head =
        fmt::format("HTTP/1.1 {} {}\r\nContent-Type: application/json\r\n", reply.status, reason(reply.status));
    if (chunked) {
      head += "Transfer-Encoding: chunked\r\n";
    } else {
      fmt::format_to(std::back_inserter(head), "Content-Length: {}\r\n", *length);
    }
    if (gzip) head += "Content-Encoding: gzip\r\n";
    for (const auto& [name, value] : reply.headers) fmt::format_to(std::back_inserter(head), "{}: {}\r\n", name, value);
    if (close) head += "Connection: close\r\n";
    head += "\r\n";

    BodySender sender(socket, chunked, reply.cut_after);
    bool sent = co_await sender.start(head, gzip);
    if (sent && generated) {
      sent = co_await sender.send(generated->prefix());
      if (sent) sent = co_await sender.send(generated->cached());
      // The kept part may be just the beginning of the account array; the remainder is produced
      // piece by piece, so memory use does not grow with the reply.
      if (sent && !generated->complete()) {
        auto rest = generated->rest();
        sent = rest.has_value();
        std::string text;
        while (sent && !rest->done()) {
          // Reusing the buffer is fine because send has copied, compressed or fully written the
          // previous text by the time it returns.
          text.clear();
          sent = rest->fill(text, kSendChunk).has_value();
          if (sent) sent = co_await sender.send(text);
        }
      }
    }
    if (sent) sent = co_await sender.send(last);
    if (sent) sent = co_await sender.finish();
    // Runs for failed and cut-off answers as well, so their bytes show up in the traffic.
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

Result<std::unique_ptr<NodeDouble>> NodeDouble::start(NodeDoubleConfig config) {
  auto impl = std::make_unique<Impl>();
  if (config.prebuilt) {
    // stats() dereferences these counts without a check, so a body lacking them is refused here.
    if (!config.prebuilt->stats()) return fail("the prebuilt accounts reply was not measured");
    impl->body = config.prebuilt;
  } else {
    BodyOptions options;
    options.cache_bytes = config.cache_bytes;
    auto built = ProgramAccountsBody::build(config.accounts, config.encoding, config.form, config.slot, options);
    if (!built) return tl::unexpected(std::move(built).error().context("cannot generate the accounts reply"));
    impl->body = std::make_shared<const ProgramAccountsBody>(std::move(*built));
  }
  // The body and the script are taken out of config first, since the next statement moves it away.
  impl->script.assign(config.script.begin(), config.script.end());
  impl->config = std::move(config);

  boost::system::error_code ec;
  const auto address = asio::ip::make_address(impl->config.host, ec);
  if (ec) return fail(fmt::format("bad listen address {}: {}", impl->config.host, ec.message()));
  const tcp::endpoint endpoint(address, impl->config.port);
  // Captures ec by reference, so the message describes whichever step below failed.
  const auto cannot_listen = [&] {
    return fail(fmt::format("cannot listen on {}:{}: {}", impl->config.host, impl->config.port, ec.message()));
  };
  // Each step runs only if the ones before it succeeded, which leaves the first error in ec.
  impl->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  // With a configured port of 0 the system chooses one, so the real number is read back from the
  // bound socket.
  if (!ec) impl->port = impl->acceptor.local_endpoint(ec).port();
  if (ec) return cannot_listen();

  // Queued before the thread starts, because io.run returns at once when it finds no work.
  asio::co_spawn(impl->io, impl->accept_loop(), [](const std::exception_ptr&) {});
  // Moving the unique_ptr into the NodeDouble does not move the Impl, so this pointer stays valid
  // for the thread.
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] {
    try {
      raw->io.run();
    } catch (...) {  // NOLINT(bugprone-empty-catch): the server just stops; tests see refused connections
    }
  });
  return std::unique_ptr<NodeDouble>(new NodeDouble(std::move(impl)));
}

// A second call finds the thread no longer joinable and returns. The Impl stays, so recorded
// requests and traffic can still be read afterwards.
void NodeDouble::stop() noexcept {
  if (!impl_ || !impl_->thread.joinable()) return;
  Impl* raw = impl_.get();
  // Posted so that the acceptor is closed on the thread that uses it, not concurrently with a
  // pending accept.
  asio::post(raw->io, [raw] {
    boost::system::error_code ignored;
    raw->acceptor.close(ignored);
    raw->io.stop();
  });
  raw->thread.join();
}

std::uint16_t NodeDouble::port() const noexcept { return impl_->port; }

std::string NodeDouble::url() const { return fmt::format("http://{}:{}/", impl_->config.host, impl_->port); }

std::vector<RecordedRequest> NodeDouble::requests() const {
  const std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

std::size_t NodeDouble::request_count() const {
  const std::lock_guard lock(impl_->mutex);
  return impl_->requests.size();
}

void NodeDouble::push_script(std::vector<Reply> replies) {
  const std::lock_guard lock(impl_->mutex);
  // The whole batch is added under one lock, so replies from another caller cannot land in
  // between.
  for (auto& reply : replies) impl_->script.push_back(std::move(reply));
}

// The reference stays valid as long as this object, since the body is not replaced after start.
const GenerationStats& NodeDouble::stats() const noexcept { return *impl_->body->stats(); }

std::size_t NodeDouble::reply_size(std::string_view id_json) const { return impl_->body->size(id_json).value_or(0); }

// Copied under one lock, so the four counts belong to the same moment.
NodeTraffic NodeDouble::traffic() const {
  const std::lock_guard lock(impl_->mutex);
  return impl_->traffic;
}

}  // namespace ds::tools
