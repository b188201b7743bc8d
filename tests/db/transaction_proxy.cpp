#include "db/transaction_proxy.hpp"

#include <array>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace ds::db::testing {
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Errors come back as values, so a closed socket ends a relay loop instead of throwing out of its
// coroutine.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// One protocol message: its type byte (none for the client's start-up packet) and the rest of it,
// length included, as it travels.
struct Message {
  char type = 0;
  std::string bytes;  // the whole message as read, type byte included
  [[nodiscard]] std::string_view body() const { return std::string_view(bytes).substr(type != 0 ? 5 : 4); }
};

// Returns false on a closed socket, an error or an impossible length. The length on the wire
// counts its own four bytes but not the type byte: a 'Z' message of length 5 is 6 bytes, 5 read as
// the head and 5 - 4 = 1 as the rest.
asio::awaitable<bool> read_message(tcp::socket& from, Message& message, bool typed) {
  std::array<char, 5> head{};
  const std::size_t head_size = typed ? 5 : 4;
  auto [e1, n1] = co_await asio::async_read(from, asio::buffer(head.data(), head_size), kTuple);
  if (e1) co_return false;
  const char* length_bytes = head.data() + (typed ? 1 : 0);
  std::uint32_t length = 0;
  for (int i = 0; i < 4; ++i) length = (length << 8) | static_cast<unsigned char>(length_bytes[i]);
  if (length < 4 || length > (1u << 30)) co_return false;
  message.type = typed ? head[0] : 0;
  message.bytes.assign(head.data(), head_size);
  message.bytes.resize(head_size + length - 4);
  if (length > 4) {
    auto [e2, n2] = co_await asio::async_read(from, asio::buffer(message.bytes.data() + head_size, length - 4), kTuple);
    if (e2) co_return false;
  }
  co_return true;
}

asio::awaitable<bool> write_all(tcp::socket& to, std::string_view bytes) {
  auto [error, n] = co_await asio::async_write(to, asio::buffer(bytes.data(), bytes.size()), kTuple);
  co_return !error;
}

// The length covers itself, the text and the closing zero byte: BEGIN gives 4 + 5 + 1 = 10, and 11
// bytes travel with the 'Q'.
std::string simple_query(std::string_view sql) {
  const auto length = static_cast<std::uint32_t>(4 + sql.size() + 1);
  std::string message = "Q";
  for (int shift = 24; shift >= 0; shift -= 8) message += static_cast<char>((length >> shift) & 0xff);
  message += sql;
  message += '\0';
  return message;
}

// COMMIT as a simple query, or parsed as an extended-protocol statement (after its name).
bool is_commit(const Message& message) {
  // The explicit size 7 keeps the zero byte in the view, so only the exact text COMMIT matches,
  // not "COMMIT;" or a longer statement.
  constexpr std::string_view kCommit("COMMIT\0", 7);
  const auto body = message.body();
  if (message.type == 'Q') return body == kCommit;
  if (message.type != 'P') return false;
  const auto name_end = body.find('\0');
  return name_end != std::string_view::npos && body.substr(name_end + 1).starts_with(kCommit);
}

}  // namespace

struct TransactionProxy::Session {
  explicit Session(tcp::socket client_socket) : client(std::move(client_socket)), upstream(client.get_executor()) {}
  // Both relay coroutines end up here, so a second call on closed sockets must be harmless; its
  // errors are dropped.
  void close() {
    boost::system::error_code ignored;
    client.close(ignored);
    upstream.close(ignored);
  }
  tcp::socket client;
  tcp::socket upstream;
};

TransactionProxy::TransactionProxy(std::uint16_t upstream_port)
    : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), upstream_port_(upstream_port) {
  port_ = acceptor_.local_endpoint().port();
  // The first accept is queued before the thread starts, since run() returns at once when it has
  // no work.
  accept_next();
  thread_ = std::thread([this] { io_.run(); });
}

TransactionProxy::~TransactionProxy() {
  io_.stop();
  thread_.join();
}

void TransactionProxy::accept_next() {
  acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
    if (ec) return;
    auto session = std::make_shared<Session>(std::move(socket));
    asio::co_spawn(
        io_,
        [this, session]() -> asio::awaitable<void> {
          auto [connect_error] = co_await session->upstream.async_connect(
              tcp::endpoint(asio::ip::make_address("127.0.0.1"), upstream_port_), kTuple);
          if (connect_error) co_return session->close();
          // Messages go on one by one: without this, Nagle's algorithm holds each small write back
          // until the last one is acknowledged.
          boost::system::error_code ignored;
          session->client.set_option(tcp::no_delay(true), ignored);
          session->upstream.set_option(tcp::no_delay(true), ignored);

          // The client's messages: the start-up packet, then typed messages; a COMMIT may be cut.
          asio::co_spawn(
              io_,
              [this, session]() -> asio::awaitable<void> {
                Message message;
                for (bool typed = false;; typed = true) {
                  if (!co_await read_message(session->client, message, typed)) break;
                  if (is_commit(message)) {
                    int left = commits_to_cut_.load();
                    // Takes one cut without going below zero while the test's thread may set the
                    // count. A failed exchange reloads left; a successful one leaves the old
                    // value, so 1 becomes 0 in the counter and left stays 1, which means this
                    // COMMIT is cut.
                    while (left > 0 && !commits_to_cut_.compare_exchange_weak(left, left - 1)) {
                    }
                    if (left > 0) {
                      // Counted before the sockets close, so a client that sees its connection go
                      // finds the cut in the counter.
                      ++cut_;
                      break;
                    }
                  }
                  if (!co_await write_all(session->upstream, message.bytes)) break;
                }
                session->close();
              },
              asio::detached);

          // The server's messages: at the end of the login, a transaction is opened first.
          Message message;
          bool opened = false;
          while (co_await read_message(session->upstream, message, true)) {
            // The login's ready message is held in message while the BEGIN is answered into a
            // separate one, then passed on. The client thus sees no trace of the BEGIN and is told
            // that the session is idle.
            if (message.type == 'Z' && !opened) {
              opened = true;
              if (!co_await write_all(session->upstream, simple_query("BEGIN"))) break;
              Message answer;
              bool answered = false;
              while (co_await read_message(session->upstream, answer, true)) {
                if (answer.type == 'Z') {
                  answered = true;
                  break;
                }
              }
              if (!answered) break;
              ++opened_;
            }
            if (!co_await write_all(session->client, message.bytes)) break;
          }
          session->close();
        },
        asio::detached);
    // Accepts again without waiting for the session just started, so sessions run side by side.
    accept_next();
  });
}

}  // namespace ds::db::testing
