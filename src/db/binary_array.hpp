#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace ds::db {

/// Type OIDs of the parameters the command sends.
inline constexpr std::uint32_t kTextOid = 25;
inline constexpr std::uint32_t kInt2Oid = 21;
inline constexpr std::uint32_t kByteaOid = 17;
inline constexpr std::uint32_t kTextArrayOid = 1009;
inline constexpr std::uint32_t kInt2ArrayOid = 1005;
inline constexpr std::uint32_t kByteaArrayOid = 1001;

inline std::span<const char> chars(std::string_view text) { return {text.data(), text.size()}; }

inline std::span<const char> chars(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

/// A one-dimensional array without NULLs in PostgreSQL's binary form: dimensions, flags, element
/// type, then each element as its length and its bytes.
class BinaryArray {
 public:
  BinaryArray(std::uint32_t element_oid, std::size_t count, std::size_t bytes_hint) {
    data_.reserve(20 + 4 * count + bytes_hint);
    put_u32(1);  // dimensions
    put_u32(0);  // no NULLs
    put_u32(element_oid);
    put_u32(static_cast<std::uint32_t>(count));
    put_u32(1);  // lower bound
  }
  void add(std::span<const char> element) {
    put_u32(static_cast<std::uint32_t>(element.size()));
    data_.append(element.data(), element.size());
  }
  [[nodiscard]] std::span<const char> bytes() const { return chars(std::string_view(data_)); }

 private:
  void put_u32(std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) data_.push_back(static_cast<char>((value >> shift) & 0xff));
  }

  std::string data_;
};

}  // namespace ds::db
