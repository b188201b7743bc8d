#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "chain/pubkey.hpp"
#include "common/error.hpp"
#include "token/u256.hpp"

namespace ds::token {

/// Why mint account data was rejected. Carries no text: callers report their own.
enum class MintDecodeError { InvalidAccountData, UninitializedAccount };

template <class T>
using MintResult = Expected<T, MintDecodeError>;

/// The fixed base state of a token-2022 mint: the first 106 bytes of the account data.
struct Mint {
  static constexpr std::size_t kLen = 106;

  std::optional<chain::Pubkey> mint_authority;
  U256 supply;
  std::uint8_t decimals = 0;
  bool is_initialized = false;
  std::optional<chain::Pubkey> freeze_authority;

  /// Decodes the base state from the first 106 bytes of `bytes`. InvalidAccountData when a presence
  /// tag is neither 0 nor 1, when `is_initialized` is neither 0 nor 1, or when fewer than 106 bytes
  /// are given. Does not require the mint to be initialised.
  [[nodiscard]] static MintResult<Mint> unpack_from_slice(std::span<const std::uint8_t> bytes) noexcept;
};

/// A decoded mint and a view of the extension area behind its base state.
struct StateWithExtensions {
  /// Offset of the account-type byte; the padding runs from the end of the base state up to it.
  static constexpr std::size_t kAccountTypeOffset = 213;
  /// Offset where the extension area begins.
  static constexpr std::size_t kExtensionsOffset = 214;
  /// The account-type byte of a mint.
  static constexpr std::uint8_t kMintAccountType = 1;

  Mint base;
  /// Bytes 214.. of the account data; empty for a 106-byte account. Borrowed from the caller's
  /// buffer, which must outlive this view.
  std::span<const std::uint8_t> extension_bytes;

  /// Decodes account data: the base state, then either nothing more (exactly 106 bytes) or zero
  /// padding, the mint account type and at least one extension byte. UninitializedAccount when the
  /// base state is valid but not initialised; InvalidAccountData for every other fault, and always
  /// for data of exactly 355 bytes. Copies at most the base state; never copies the extension area.
  [[nodiscard]] static MintResult<StateWithExtensions> unpack(std::span<const std::uint8_t> data) noexcept;
};

}  // namespace ds::token
