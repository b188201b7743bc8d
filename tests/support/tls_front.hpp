#pragma once
// An HTTPS front for a plain local server: what a node behind a TLS-terminating proxy looks like.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace ds::testing {

/// How a connection the front breaks off during its TLS handshake ends, once the client's first
/// bytes are in: as a proxy or load balancer that restarts in front of a node ends it.
enum class HandshakeFault : std::uint8_t {
  Reset,  ///< a TCP reset ("Connection reset by peer")
  Close,  ///< an orderly close before the server's first answer
};

/// Accepts TLS connections on `host` (a loopback address; a free port) with the given certificate
/// and key, and forwards each one's decrypted bytes to 127.0.0.1:`backend_port` and back, on a
/// thread of its own. Stops when destroyed.
class TlsFront {
 public:
  /// Throws std::runtime_error when the certificate or key cannot be loaded or no port bound.
  TlsFront(const std::string& cert_file, const std::string& key_file, std::uint16_t backend_port,
           const std::string& host = "127.0.0.1");
  ~TlsFront();
  TlsFront(const TlsFront&) = delete;
  TlsFront& operator=(const TlsFront&) = delete;

  [[nodiscard]] std::uint16_t port() const noexcept;
  /// The next `count` connections end during their handshake as `fault` says (thread-safe).
  void fail_handshakes(std::size_t count, HandshakeFault fault) noexcept;
  /// Connections broken off so far by fail_handshakes.
  [[nodiscard]] std::size_t broken_off() const noexcept;
  /// Handshakes completed so far, and handshakes that failed (a client that refused the
  /// certificate, say).
  [[nodiscard]] std::size_t handshakes() const noexcept;
  [[nodiscard]] std::size_t failed_handshakes() const noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ds::testing
