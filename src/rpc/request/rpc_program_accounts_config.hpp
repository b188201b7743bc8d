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

}  // namespace ds::rpc
