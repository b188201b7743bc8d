/*
 * Runs a TCP proxy whose accepts, copies and timers are all handled by one io_context on one
 * background thread. An accepted socket becomes a Session driven by a coroutine, which acts on the
 * mode read at accept time: close, answer with an error, wait, or connect upstream and start a
 * pump for each direction. set_mode reaches that thread through atomics alone: pumps poll the
 * mode, and session coroutines poll a generation number that tells them to cut their connection.
 */
#include "db/flaky_proxy.hpp"

#include <array>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace ds::db::testing {
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// An ErrorResponse as a server sends it while it starts up.
std::string starting_up_error() {
  std::string fields;
  for (const auto& [code, text] : {std::pair<char, std::string_view>{'S', "FATAL"},
                                   {'V', "FATAL"},
                                   {'C', "57P03"},
                                   {'M', "the database system is starting up"}}) {
    fields += code;
    fields += text;
    fields += '\0';
  }
  // A zero byte in place of a field code ends the field list.
  fields += '\0';
  // The length counts its own 4 bytes but not the leading 'E'. The fields take 7 + 7 + 7 + 36
  // bytes and the final zero 1, so it is 58 + 4 = 62, sent high byte first as 0, 0, 0, 62.
  const auto length = static_cast<std::uint32_t>(fields.size() + 4);
  std::string message = "E";
  for (int shift = 24; shift >= 0; shift -= 8) message += static_cast<char>((length >> shift) & 0xff);
  return message + fields;
}

// Waits while `mode` is Stall; false when `from` closed meanwhile.
asio::awaitable<bool> wait_out_stall(const std::atomic<FlakyProxy::Mode>& mode, tcp::socket& from) {
  asio::steady_timer poll(from.get_executor());
  while (mode.load() == FlakyProxy::Mode::Stall && from.is_open()) {
    poll.expires_after(std::chrono::milliseconds(10));
    co_await poll.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  co_return from.is_open();
}

// `keep` holds the sockets' owner alive while the pump runs.
asio::awaitable<void> pump([[maybe_unused]] std::shared_ptr<void> keep, const std::atomic<FlakyProxy::Mode>& mode,
                           tcp::socket& from, tcp::socket& to) {
  std::array<char, 16384> buffer;
  for (;;) {
    auto [read_error, n] = co_await from.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (read_error) break;
    // The chunk already read stays in `buffer` during a stall and is written afterwards, so a
    // stall delays bytes without losing them.
    if (!co_await wait_out_stall(mode, to)) break;
    auto [write_error, written] =
        co_await asio::async_write(to, asio::buffer(buffer.data(), n), asio::as_tuple(asio::use_awaitable));
    if (write_error) break;
  }
  boost::system::error_code ignored;
  // Closing both sockets also fails the opposite pump's pending read and ends the session's
  // polling loop.
  from.close(ignored);
  to.close(ignored);
}

}  // namespace

struct FlakyProxy::Session {
  explicit Session(tcp::socket client_socket) : client(std::move(client_socket)), upstream(client.get_executor()) {}
  tcp::socket client;
  tcp::socket upstream;
};

FlakyProxy::FlakyProxy(std::uint16_t upstream_port)
    : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), upstream_port_(upstream_port) {
  port_ = acceptor_.local_endpoint().port();
  // An accept must be pending before the thread starts, or run() would find no work and return at
  // once.
  accept_next();
  thread_ = std::thread([this] { io_.run(); });
}

FlakyProxy::~FlakyProxy() {
  io_.stop();
  thread_.join();
}

void FlakyProxy::set_mode(Mode mode) {
  mode_ = mode;
  accepted_ = 0;
  // Forward to Stall and back keeps the generation, so held connections carry on.
  if (mode != Mode::Forward && mode != Mode::Stall) ++generation_;
}

void FlakyProxy::accept_next() {
  acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
    if (ec) return;
    ++accepted_;
    auto session = std::make_shared<Session>(std::move(socket));
    asio::co_spawn(
        io_,
        [this, session, mode = mode_.load(), generation = generation_.load()]() -> asio::awaitable<void> {
          if (mode == Mode::CloseAtAccept) co_return;
          if (mode == Mode::Stall) {
            if (!co_await wait_out_stall(mode_, session->client)) co_return;
            // A connection held since the stall goes on only into Forward; after a change to
            // another mode it is dropped.
            if (mode_.load() != Mode::Forward) co_return;
          }
          if (mode == Mode::StartingUp) {
            std::array<unsigned char, 4> length_bytes;
            auto [e1, n1] = co_await asio::async_read(session->client, asio::buffer(length_bytes),
                                                      asio::as_tuple(asio::use_awaitable));
            if (e1) co_return;
            const std::size_t length = (std::size_t{length_bytes[0]} << 24) | (std::size_t{length_bytes[1]} << 16) |
                                       (std::size_t{length_bytes[2]} << 8) | length_bytes[3];
            // The length includes its own 4 bytes: 0, 0, 0, 8 leaves 4 to read. A length below 4
            // gives an empty rest instead of wrapping around.
            std::string rest(length > 4 ? length - 4 : 0, '\0');
            auto [e2, n2] =
                co_await asio::async_read(session->client, asio::buffer(rest), asio::as_tuple(asio::use_awaitable));
            if (e2) co_return;
            const auto error = starting_up_error();
            co_await asio::async_write(session->client, asio::buffer(error), asio::as_tuple(asio::use_awaitable));
            co_return;
          }
          auto [connect_error] = co_await session->upstream.async_connect(
              tcp::endpoint(asio::ip::make_address("127.0.0.1"), upstream_port_), asio::as_tuple(asio::use_awaitable));
          if (connect_error) co_return;
          ++forwarding_;
          asio::co_spawn(io_, pump(session, mode_, session->client, session->upstream), asio::detached);
          asio::co_spawn(io_, pump(session, mode_, session->upstream, session->client), asio::detached);
          // Cut the connection when the proxy leaves Forward.
          asio::steady_timer poll(io_);
          // Ends within about 10 ms of a pump closing the client or of set_mode raising the
          // generation.
          while (session->client.is_open() && generation_.load() == generation) {
            poll.expires_after(std::chrono::milliseconds(10));
            co_await poll.async_wait(asio::as_tuple(asio::use_awaitable));
          }
          boost::system::error_code ignored;
          session->client.close(ignored);
          session->upstream.close(ignored);
          --forwarding_;
        },
        asio::detached);
    accept_next();
  });
}

}  // namespace ds::db::testing
