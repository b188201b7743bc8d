#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/json/object.hpp>

#include "rpc/accounts/ui_account_encoding.hpp"

namespace ds::rpc {

enum class CommitmentLevel : std::uint8_t { Processed, Confirmed, Finalized };

/// How settled the state a node answers from must be; written as "commitment":"confirmed".
struct CommitmentConfig {
  CommitmentLevel commitment = CommitmentLevel::Finalized;
  static constexpr CommitmentConfig processed() { return {CommitmentLevel::Processed}; }
  static constexpr CommitmentConfig confirmed() { return {CommitmentLevel::Confirmed}; }
  static constexpr CommitmentConfig finalized() { return {CommitmentLevel::Finalized}; }
  friend bool operator==(const CommitmentConfig&, const CommitmentConfig&) = default;
};

/// The bytes a memcmp filter compares, in one of three encodings.
struct MemcmpEncodedBytes {
  enum class Kind : std::uint8_t { Base58, Base64, Bytes };
  Kind kind = Kind::Base58;
  std::string text;                 ///< Base58 and Base64
  std::vector<std::uint8_t> bytes;  ///< Bytes
};

struct Memcmp {
  std::size_t offset = 0;
  MemcmpEncodedBytes bytes;
};

struct DataSizeFilter {
  std::uint64_t size = 0;
};
struct TokenAccountStateFilter {};

/// One server-side filter: {"dataSize": n}, {"memcmp": {...}} or "tokenAccountState".
using RpcFilterType = std::variant<DataSizeFilter, Memcmp, TokenAccountStateFilter>;

struct UiDataSliceConfig {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

/// The account settings, written flat inside RpcProgramAccountsConfig.
struct RpcAccountInfoConfig {
  std::optional<UiAccountEncoding> encoding;
  std::optional<UiDataSliceConfig> data_slice;
  std::optional<CommitmentConfig> commitment;
  std::optional<std::uint64_t> min_context_slot;
};

/// The configuration of a getProgramAccounts query. Written as one object with the keys filters,
/// encoding, dataSlice, commitment, minContextSlot, withContext, sortResults in this order; every
/// unset field is null except "commitment", which is left out.
struct RpcProgramAccountsConfig {
  std::optional<std::vector<RpcFilterType>> filters;
  RpcAccountInfoConfig account_config;
  std::optional<bool> with_context;
  std::optional<bool> sort_results;
};

[[nodiscard]] boost::json::object to_json(const RpcProgramAccountsConfig& config);

/// The accounts a node returns per page at most, and how many it is asked for unless told.
inline constexpr std::uint32_t kMinPageSize = 1;
inline constexpr std::uint32_t kMaxPageSize = 10'000;
inline constexpr std::uint32_t kDefaultPageSize = 1'000;

/// The configuration of one getProgramAccountsV2 call (one page): the getProgramAccounts
/// configuration, then "limit", "paginationKey" and "changedSinceSlot" in this order. Unlike the
/// members before them, an unset paginationKey or changedSinceSlot is left out rather than null:
/// the first page is the one asked without a cursor.
struct RpcProgramAccountsV2Config {
  RpcProgramAccountsConfig config;
  /// Accounts per page, kMinPageSize to kMaxPageSize (the client refuses others unsent).
  std::uint32_t limit = kDefaultPageSize;
  /// The cursor the previous page returned; unset for the first page.
  std::optional<std::string> pagination_key;
  /// Only accounts written at or after this slot.
  std::optional<std::uint64_t> changed_since_slot;
};

[[nodiscard]] boost::json::object to_json(const RpcProgramAccountsV2Config& config);

}  // namespace ds::rpc
