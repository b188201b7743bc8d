#pragma once

#include <array>
#include <cstddef>
#include <span>

#include "db/binary_array.hpp"
#include "db/pg_connection.hpp"
#include "db/upsert_mint_account.hpp"

namespace ds::db {

/// Rows as the four array parameters of the set-based statements ($1 addresses text[], $2
/// versions smallint[], $3 bytes bytea[], $4 documents as JSON text[]), in the rows' order.
class RowArrays {
 public:
  explicit RowArrays(std::span<const MintAccountRow> rows)
      : addresses_(kTextOid, rows.size(),
                   sum(rows, [](const auto& row) { return row.program_derived_address.size(); })),
        versions_(kInt2Oid, rows.size(), 2 * rows.size()),
        data_(kByteaOid, rows.size(), sum(rows, [](const auto& row) { return row.bytes.size(); })),
        documents_(kTextOid, rows.size(), sum(rows, [](const auto& row) { return row.deserialized_data.size(); })) {
    for (const auto& row : rows) {
      addresses_.add(chars(row.program_derived_address));
      const auto version = static_cast<std::uint16_t>(row.version);
      const std::array<char, 2> version_bytes{static_cast<char>(version >> 8), static_cast<char>(version & 0xff)};
      versions_.add(std::span<const char>(version_bytes));
      data_.add(chars(row.bytes));
      documents_.add(chars(row.deserialized_data));
    }
  }

  /// The parameters, valid while the arrays live.
  [[nodiscard]] std::array<PgParam, 4> params() const noexcept {
    return {{
        {kTextArrayOid, addresses_.bytes()},
        {kInt2ArrayOid, versions_.bytes()},
        {kByteaArrayOid, data_.bytes()},
        {kTextArrayOid, documents_.bytes()},
    }};
  }

 private:
  template <class Size>
  static std::size_t sum(std::span<const MintAccountRow> rows, Size size) {
    std::size_t total = 0;
    for (const auto& row : rows) total += size(row);
    return total;
  }

  BinaryArray addresses_, versions_, data_, documents_;
};

}  // namespace ds::db
