#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <vector>

#include "db/binary_array.hpp"
#include "db/mint_account_row.hpp"
#include "db/pg_connection.hpp"

namespace ds::db {

/// One row as the parameters of the per-row statements, valid while this and the row live.
class RowParams {
 public:
  explicit RowParams(const MintAccountRow& row) {
    const auto fields = row_fields(row, version_);
    for (std::size_t i = 0; i < kMintAccountColumnCount; ++i) params_[i] = {kRowParamTypes[i], fields[i]};
  }
  RowParams(const RowParams&) = delete;
  RowParams& operator=(const RowParams&) = delete;

  [[nodiscard]] std::span<const PgParam> params() const noexcept { return params_; }

 private:
  std::array<char, 2> version_{};
  std::array<PgParam, kMintAccountColumnCount> params_{};
};

/// Rows as the array parameters of the set-based statements (one array per column, as
/// kBatchParamTypes says), in the rows' order.
class RowArrays {
 public:
  explicit RowArrays(std::span<const MintAccountRow> rows) {
    std::array<std::size_t, kMintAccountColumnCount> bytes{};
    std::array<char, 2> version{};
    for (const auto& row : rows) {
      const auto fields = row_fields(row, version);
      for (std::size_t i = 0; i < kMintAccountColumnCount; ++i) bytes[i] += fields[i].size();
    }
    arrays_.reserve(kMintAccountColumnCount);
    for (std::size_t i = 0; i < kMintAccountColumnCount; ++i) {
      arrays_.emplace_back(kMintAccountColumns[i].oid, rows.size(), bytes[i]);
    }
    for (const auto& row : rows) {
      const auto fields = row_fields(row, version);
      for (std::size_t i = 0; i < kMintAccountColumnCount; ++i) arrays_[i].add(fields[i]);
    }
  }

  /// The parameters, valid while the arrays live.
  [[nodiscard]] std::array<PgParam, kMintAccountColumnCount> params() const noexcept {
    std::array<PgParam, kMintAccountColumnCount> params{};
    for (std::size_t i = 0; i < kMintAccountColumnCount; ++i) params[i] = {kBatchParamTypes[i], arrays_[i].bytes()};
    return params;
  }

 private:
  std::vector<BinaryArray> arrays_;
};

}  // namespace ds::db
