#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/binary_array.hpp"
#include "db/pg_connection.hpp"
#include "db/server_time.hpp"

namespace ds::db {

/// Type OIDs of the other values the command sends and reads.
inline constexpr std::uint32_t kInt4Oid = 23;
inline constexpr std::uint32_t kInt8Oid = 20;
inline constexpr std::uint32_t kTimestamptzOid = 1184;

/// A big-endian integer of `N` bytes, as the binary format sends it.
template <std::size_t N>
class BinaryInteger {
 public:
  explicit BinaryInteger(std::uint64_t value) noexcept {
    for (std::size_t i = 0; i < N; ++i) bytes_[N - 1 - i] = static_cast<char>((value >> (8 * i)) & 0xff);
  }
  [[nodiscard]] std::span<const char> bytes() const noexcept { return bytes_; }

 private:
  std::array<char, N> bytes_{};
};
using BinaryInt4 = BinaryInteger<4>;
using BinaryInt8 = BinaryInteger<8>;

/// The parameters of one statement, which own their bytes: build them in order, then pass view().
class ParamList {
 public:
  ParamList& text(std::string_view value) { return add(kTextOid, std::string(value)); }
  ParamList& text_or_null(const std::optional<std::string>& value) { return value ? text(*value) : null(kTextOid); }
  ParamList& int4(std::int32_t value) {
    return add(kInt4Oid, bytes_of(BinaryInt4(static_cast<std::uint32_t>(value)).bytes()));
  }
  ParamList& int8(std::int64_t value) {
    return add(kInt8Oid, bytes_of(BinaryInt8(static_cast<std::uint64_t>(value)).bytes()));
  }
  /// A count or slot as a bigint; NULL when there is none, or when it does not fit.
  ParamList& count(const std::optional<std::uint64_t>& value) {
    if (!value || *value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return null(kInt8Oid);
    return int8(static_cast<std::int64_t>(*value));
  }
  ParamList& time(ServerTime value) {
    return add(kTimestamptzOid, bytes_of(BinaryInt8(static_cast<std::uint64_t>(value.micros_since_2000)).bytes()));
  }

  /// The parameters, valid while the list lives and is not added to.
  [[nodiscard]] std::span<const PgParam> view() const noexcept { return params_; }

 private:
  static std::string bytes_of(std::span<const char> bytes) { return {bytes.data(), bytes.size()}; }
  ParamList& add(std::uint32_t oid, std::string bytes) {
    const auto& kept = storage_.emplace_back(std::move(bytes));  // a deque keeps the others in place
    params_.push_back(PgParam{oid, chars(kept)});
    return *this;
  }
  ParamList& null(std::uint32_t oid) {
    params_.push_back(PgParam{oid, {}, true});
    return *this;
  }

  std::deque<std::string> storage_;
  std::vector<PgParam> params_;
};

/// A signed integer of 2, 4 or 8 bytes the server sent in binary form; nothing for a NULL or a
/// value of another size.
[[nodiscard]] inline std::optional<std::int64_t> binary_integer(const std::optional<std::string>& value) noexcept {
  if (!value || (value->size() != 2 && value->size() != 4 && value->size() != 8)) return std::nullopt;
  std::uint64_t bits = static_cast<unsigned char>((*value)[0]) >= 0x80 ? ~std::uint64_t{0} : 0;
  for (const char byte : *value) bits = (bits << 8) | static_cast<unsigned char>(byte);
  return static_cast<std::int64_t>(bits);
}

/// A count or slot the server sent as a binary integer; nothing for a NULL or a negative value.
[[nodiscard]] inline std::optional<std::uint64_t> binary_count(const std::optional<std::string>& value) noexcept {
  const auto integer = binary_integer(value);
  if (!integer || *integer < 0) return std::nullopt;
  return static_cast<std::uint64_t>(*integer);
}

/// A timestamptz the server sent in binary form.
[[nodiscard]] inline std::optional<ServerTime> binary_time(const std::optional<std::string>& value) noexcept {
  if (!value || value->size() != 8) return std::nullopt;
  return ServerTime{*binary_integer(value)};
}

/// A boolean the server sent in binary form.
[[nodiscard]] inline std::optional<bool> binary_bool(const std::optional<std::string>& value) noexcept {
  if (!value || value->size() != 1) return std::nullopt;
  return (*value)[0] != 0;
}

}  // namespace ds::db
