#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "db/binary_array.hpp"

namespace ds::db {

/// Rows in PostgreSQL's binary COPY form, without NULLs: the signature and header, each row as its
/// field count and each field's length and bytes, and the trailer (see finish()).
class BinaryCopyRows {
 public:
  explicit BinaryCopyRows(std::size_t bytes_hint) {
    data_.reserve(19 + bytes_hint + 2);
    data_.append("PGCOPY\n\377\r\n\0", 11);
    put_u32(0);  // flags: no OIDs
    put_u32(0);  // no header extension
  }

  /// Starts a row of `fields` fields, which follow with field() or jsonb_field().
  void begin_row(std::uint16_t fields) { put_u16(fields); }
  /// A field in the binary form of its column's type.
  void field(std::span<const char> bytes) {
    put_u32(static_cast<std::uint32_t>(bytes.size()));
    data_.append(bytes.data(), bytes.size());
  }
  /// A jsonb field: the form's version (1), then the JSON text.
  void jsonb_field(std::string_view json) {
    put_u32(static_cast<std::uint32_t>(json.size() + 1));
    data_.push_back('\1');
    data_.append(json);
  }

  /// Appends the trailer; the rows are complete.
  void finish() { put_u16(0xffff); }

  [[nodiscard]] std::span<const char> bytes() const { return chars(std::string_view(data_)); }

 private:
  void put_u16(std::uint16_t value) {
    data_.push_back(static_cast<char>(value >> 8));
    data_.push_back(static_cast<char>(value & 0xff));
  }
  void put_u32(std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) data_.push_back(static_cast<char>((value >> shift) & 0xff));
  }

  std::string data_;
};

}  // namespace ds::db
