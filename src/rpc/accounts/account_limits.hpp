#pragma once

#include <cstddef>
#include <cstdint>

namespace ds::rpc {

/// What the client takes of one account's data. The node decides what it sends; these keep a
/// single account from costing more memory or time than the largest real one.
struct AccountLimits {
  /// Data bytes once decoded: the chain's largest account holds 10 MiB.
  std::size_t max_data = std::size_t{10} << 20;
  /// Characters of base58 data text, whose decoding takes time quadratic in its length. Nodes
  /// serve base58 only for small accounts; 16 KiB is more than a reply under 16 KiB can carry,
  /// and decodes in about 3 ms.
  std::size_t max_base58_text = std::size_t{16} << 10;
};

/// Bytes of an address text (an account's key, its owner) that a reader keeps: a key has at most
/// 44 characters, so a longer text is no key however long it is.
inline constexpr std::size_t kMaxKeyText = 64;

/// Why an account's data gives no bytes.
enum class DataFailure : std::uint8_t {
  Undecodable,    ///< not valid in its encoding, or a form that carries no bytes
  TooLarge,       ///< more than AccountLimits::max_data bytes once decoded
  Base58TooLong,  ///< base58 text longer than AccountLimits::max_base58_text
};

}  // namespace ds::rpc
