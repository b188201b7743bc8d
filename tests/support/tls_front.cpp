/*
 * Terminates TLS in front of a plain local server, with coroutines on one background thread. An
 * accept loop spawns a handler for each connection, which either breaks it off on request or
 * completes the handshake, connects to the backend and starts two pumps, one for each direction.
 * The test's thread shares only atomics with the running handlers: the counters, and the number
 * and kind of faults still to inject.
 */
#include "support/tls_front.hpp"

#include <array>
#include <atomic>
#include <stdexcept>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
// Asio is compiled once for the program (BOOST_ASIO_SEPARATE_COMPILATION); its TLS part only here.
#include <boost/asio/ssl/impl/src.hpp>

namespace ds::testing {
namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// Errors come back as values beside the results, so an ordinary disconnect ends a loop instead of
// throwing out of a coroutine.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Both ends of one forwarded connection; either pump closing it ends the other.
struct Link {
  explicit Link(tcp::socket client, ssl::context& tls) : secure(std::move(client), tls), plain(secure.get_executor()) {}
  void close() {
    boost::system::error_code ignored;
    secure.lowest_layer().close(ignored);
    plain.close(ignored);
  }
  // Declared before `plain`, which takes its executor from this stream once the client socket has
  // moved into it.
  ssl::stream<tcp::socket> secure;
  tcp::socket plain;
};

// `from` and `to` refer into `link`; the shared pointer held in the coroutine keeps both sockets
// alive until the second pump has finished.
template <class From, class To>
asio::awaitable<void> pump(std::shared_ptr<Link> link, From& from, To& to) {
  std::array<char, 16384> buffer{};
  for (;;) {
    auto [read_error, n] = co_await from.async_read_some(asio::buffer(buffer), kTuple);
    if (read_error) break;
    auto [write_error, written] = co_await asio::async_write(to, asio::buffer(buffer.data(), n), kTuple);
    if (write_error) break;
  }
  link->close();
}

}  // namespace

struct TlsFront::Impl {
  asio::io_context io;
  ssl::context tls{ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  std::uint16_t backend_port = 0;
  std::uint16_t port = 0;
  std::atomic<std::size_t> handshakes{0};
  std::atomic<std::size_t> failed_handshakes{0};
  std::atomic<std::size_t> faults_left{0};
  std::atomic<HandshakeFault> fault{HandshakeFault::Reset};
  std::atomic<std::size_t> broken_off{0};
  std::thread thread;

  // Claims one pending fault. A failed exchange reloads `left`, so the count cannot drop below
  // zero: after a request for 2, two connections get true and the third gets false.
  bool take_fault() {
    for (auto left = faults_left.load(); left > 0;) {
      if (faults_left.compare_exchange_weak(left, left - 1)) return true;
    }
    return false;
  }

  // Reads what the client sent first (its hello) and ends the connection without an answer.
  asio::awaitable<void> break_off(tcp::socket client) {
    // The hello is taken off the socket first, because closing with unread input can make TCP send
    // a reset even where an orderly close is wanted.
    std::array<char, 16384> hello{};
    co_await client.async_read_some(asio::buffer(hello), kTuple);
    boost::system::error_code ignored;
    if (fault.load() == HandshakeFault::Reset) {
      // With a linger time of zero, close drops the connection with a reset instead of the usual
      // FIN.
      client.set_option(asio::socket_base::linger(true, 0), ignored);
    } else {
      client.shutdown(tcp::socket::shutdown_both, ignored);
    }
    client.close(ignored);
    ++broken_off;
  }

  asio::awaitable<void> serve(tcp::socket client) {
    if (take_fault()) {
      co_await break_off(std::move(client));
      co_return;
    }
    auto link = std::make_shared<Link>(std::move(client), tls);
    auto [handshake_error] = co_await link->secure.async_handshake(ssl::stream_base::server, kTuple);
    if (handshake_error) {
      ++failed_handshakes;
      link->close();
      co_return;
    }
    // Counted before the backend is contacted, so a handshake counts even when the connection
    // behind it fails.
    ++handshakes;
    auto [connect_error] =
        co_await link->plain.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), backend_port), kTuple);
    if (connect_error) {
      link->close();
      co_return;
    }
    asio::co_spawn(io, pump(link, link->secure, link->plain), asio::detached);
    asio::co_spawn(io, pump(link, link->plain, link->secure), asio::detached);
  }

  asio::awaitable<void> accept() {
    for (;;) {
      auto [error, client] = co_await acceptor.async_accept(kTuple);
      if (error) co_return;
      asio::co_spawn(io, serve(std::move(client)), asio::detached);
    }
  }
};

TlsFront::TlsFront(const std::string& cert_file, const std::string& key_file, std::uint16_t backend_port,
                   const std::string& host)
    : impl_(std::make_unique<Impl>()) {
  boost::system::error_code error;
  impl_->tls.use_certificate_chain_file(cert_file, error);
  if (!error) impl_->tls.use_private_key_file(key_file, ssl::context::pem, error);
  if (error) throw std::runtime_error("TLS front: " + error.message());
  impl_->backend_port = backend_port;
  // Port 0 lets the system pick a free port, which is read back after the bind.
  const tcp::endpoint where(asio::ip::make_address(host), 0);
  impl_->acceptor.open(where.protocol());
  impl_->acceptor.bind(where);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  // The acceptor already listens here, so clients can connect as soon as the constructor returns.
  // The accept loop is queued before the thread starts, since run() returns at once when it has no
  // work.
  asio::co_spawn(impl_->io, impl_->accept(), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

TlsFront::~TlsFront() {
  // The accept loop would otherwise keep run() going, and the join would never return.
  impl_->io.stop();
  impl_->thread.join();
}

std::uint16_t TlsFront::port() const noexcept { return impl_->port; }
std::size_t TlsFront::handshakes() const noexcept { return impl_->handshakes.load(); }
std::size_t TlsFront::failed_handshakes() const noexcept { return impl_->failed_handshakes.load(); }
std::size_t TlsFront::broken_off() const noexcept { return impl_->broken_off.load(); }

void TlsFront::fail_handshakes(std::size_t count, HandshakeFault fault) noexcept {
  // The kind is stored before the count, so a connection that claims one of these faults finds the
  // matching kind.
  impl_->fault.store(fault);
  impl_->faults_left.store(count);
}

}  // namespace ds::testing
