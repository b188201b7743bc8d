#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "chain/pubkey.hpp"
#include "token/ledger_token_metadata.hpp"

namespace ds::tools {

/// The program that owns every generated account (the token-2022 program id).
inline constexpr std::string_view kTokenProgramId = "Tokenis9xgQh7yMRbNBnV6uFq7LANbuZJwebxWBWixf";

/// Offsets of the mint layout that the generator writes and its tests check.
inline constexpr std::size_t kMintBaseSize = 106;
inline constexpr std::size_t kAccountTypeOffset = 213;
inline constexpr std::size_t kExtensionOffset = 214;
inline constexpr std::size_t kMetadataRecordOffset = 286;  // 72 bytes into the extension area
inline constexpr std::size_t kTokenAccountSize = 165;

/// What a generated account is. Only `Mint` carries readable metadata and becomes a row; every
/// other kind must be skipped by the backfill.
enum class AccountKind : std::uint8_t {
  Mint,                 ///< initialised mint with a valid metadata record running to the end
  TokenAccount,         ///< a 165-byte token (holder) account: not a mint at all
  MintWithoutMetadata,  ///< a bare 106-byte mint: no extension area
  BadPadding,           ///< a full mint with one non-zero byte in the padding 106..213
  Uninitialized,        ///< a full mint whose is_initialized byte is 0
  WrongAccountType,     ///< a full mint whose account type byte (213) is 0 or 2
  TruncatedMetadata,    ///< a full mint whose metadata record ends 1 to 8 bytes early
  MissingDerivedFrom,   ///< a full mint whose key/value list lacks "derived_from"
};

/// The kinds that are broken on purpose, in the order the generator picks among them.
inline constexpr std::array kMalformedKinds = {
    AccountKind::MintWithoutMetadata, AccountKind::BadPadding,        AccountKind::Uninitialized,
    AccountKind::WrongAccountType,    AccountKind::TruncatedMetadata, AccountKind::MissingDerivedFrom,
};

/// A short lower-case name of `kind` for messages and test names.
[[nodiscard]] std::string_view to_string(AccountKind kind) noexcept;

/// What to generate. Everything is a pure function of these values and the account's index.
struct GeneratorConfig {
  std::uint64_t accounts = 1000;
  /// Share (0..1) of accounts that are token accounts rather than mints.
  double non_mint_share = 0.0;
  /// Share (0..1) of accounts that are broken mints (see `kMalformedKinds`).
  double malformed_share = 0.0;
  std::uint64_t seed = 1;
  /// Target data length of a mint, in bytes. Reached exactly from about 560 bytes up (the
  /// essential fields always fit, optional pairs only while they leave room for the padding
  /// description); smaller targets give mints with only the essential fields.
  std::size_t data_size = 600;
  /// The slots the accounts were last written at: each account's is drawn from the
  /// `write_slot_span` slots that end with `last_write_slot` (from slot 0 when the span reaches
  /// past it). Keep `last_write_slot` at or below the context slot the node reports.
  std::uint64_t last_write_slot = 1000;
  std::uint64_t write_slot_span = 1000;
};

/// Which state of an account is built: the one the chain first holds, or a later one, as a chain
/// that writes the account while it is being read shows it (same address and kind, other content,
/// written at `last_write_slot`).
enum class AccountState : std::uint8_t { First, Later };

/// One generated account, as the node reports it.
struct GeneratedAccount {
  /// Its place in the generated sequence (0-based).
  std::uint64_t index = 0;
  AccountState state = AccountState::First;
  AccountKind kind = AccountKind::Mint;
  chain::Pubkey address;
  std::uint64_t lamports = 0;
  std::vector<std::uint8_t> data;
  /// The slot the account was last written at (see GeneratorConfig::last_write_slot).
  std::uint64_t write_slot = 0;
  /// For `Mint` only: the ledger record that decoding `data` under `address` must give.
  std::optional<ledger::TokenMetadata> expected;
};

/// Counts over all accounts of a configuration.
struct GenerationStats {
  std::uint64_t accounts = 0;
  std::uint64_t mints = 0;
  std::uint64_t non_mints = 0;
  std::uint64_t malformed = 0;
  /// Sum of the data lengths of every account, in bytes (before any encoding).
  std::uint64_t data_bytes = 0;

  /// Counts `account` in.
  void add(const GeneratedAccount& account) noexcept;
};

/// The kind of account `index` (0-based) of `config`; cheap, no bytes are built.
[[nodiscard]] AccountKind account_kind(const GeneratorConfig& config, std::uint64_t index) noexcept;

/// The address of account `index`: deterministic from the seed, distinct for distinct indexes.
[[nodiscard]] chain::Pubkey account_address(const GeneratorConfig& config, std::uint64_t index) noexcept;

/// The slot account `index` was first written at; cheap, no bytes are built. Its later state is
/// written at `config.last_write_slot`.
[[nodiscard]] std::uint64_t account_write_slot(const GeneratorConfig& config, std::uint64_t index) noexcept;

/// Builds account `index` (in `state`) into `out`, reusing its data buffer. `with_expected` false
/// skips the ledger record (the server does not need it). Requires index < config.accounts only by
/// meaning.
void generate_account_into(const GeneratorConfig& config, std::uint64_t index, GeneratedAccount& out,
                           bool with_expected = true, AccountState state = AccountState::First);

/// Builds account `index` of `config` in `state`, ledger record included.
[[nodiscard]] GeneratedAccount generate_account(const GeneratorConfig& config, std::uint64_t index,
                                                AccountState state = AccountState::First);

/// Builds every account of `config`, in reply order (for tests: keep the count small).
[[nodiscard]] std::vector<GeneratedAccount> generate_accounts(const GeneratorConfig& config);

/// splitmix64's finaliser: a bijection on 64-bit values that scatters every input bit, behind the
/// generator's random streams and the double's cursors.
[[nodiscard]] constexpr std::uint64_t mix64(std::uint64_t z) noexcept {
  z += 0x9e3779b97f4a7c15ULL;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

/// The decimal text of an unsigned 256-bit little-endian number (no sign, no leading zeros).
/// Written apart from the decoder's U256 on purpose: the expected rows must not come from the code
/// they check.
[[nodiscard]] std::string u256_le_to_decimal(std::span<const std::uint8_t, 32> bytes);

}  // namespace ds::tools
