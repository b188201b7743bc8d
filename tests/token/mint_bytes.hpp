#pragma once

// Builders of mint account bytes for the token decoder tests: a base state with every field
// settable, the padded extension layout, and the Borsh metadata record placed 72 bytes into the
// extension area. Each builder returns a fresh vector so a table row can patch it freely.
//
// Every vector is allocated at its final size and filled by one out-of-line copy routine: GCC 12 at
// -O3 reports false out-of-bounds accesses once vector growth or copies are inlined into callers.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ds::token::testing {

using Bytes = std::vector<std::uint8_t>;
using Key = std::array<std::uint8_t, 32>;

inline constexpr std::size_t kBaseLen = 106;
inline constexpr std::size_t kTypeOffset = 213;
inline constexpr std::size_t kExtensionOffset = 214;
inline constexpr std::size_t kMetadataPrefix = 72;

inline Key key_of(std::uint8_t fill) {
  Key key;
  key.fill(fill);
  return key;
}

/// Writes into a vector allocated at its final size.
class Filler {
 public:
  explicit Filler(std::size_t size) : out_(size, 0) {}
  [[gnu::noinline]] Filler& bytes(const void* data, std::size_t size) {
    if (size > 0) std::memcpy(out_.data() + at_, data, size);
    at_ += size;
    return *this;
  }
  Filler& bytes(const Bytes& data) { return bytes(data.data(), data.size()); }
  Filler& bytes(std::string_view text) { return bytes(text.data(), text.size()); }
  Filler& u8(std::uint8_t value) { return bytes(&value, 1); }
  Filler& u32(std::uint32_t value) {
    const std::uint8_t le[4] = {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                                static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
    return bytes(le, sizeof le);
  }
  Filler& text(std::string_view text) { return u32(static_cast<std::uint32_t>(text.size())).bytes(text); }
  Filler& seek(std::size_t at) {
    at_ = at;
    return *this;
  }
  Bytes done() { return std::move(out_); }

 private:
  Bytes out_;
  std::size_t at_ = 0;
};

/// The 106-byte base state, field by field; tags and flags are raw so invalid values can be set.
struct BaseState {
  std::uint32_t mint_authority_tag = 1;
  Key mint_authority = key_of(0x11);
  std::array<std::uint8_t, 32> supply_le{};
  std::uint8_t decimals = 6;
  std::uint8_t is_initialized = 1;
  std::uint32_t freeze_authority_tag = 0;
  Key freeze_authority = key_of(0x22);

  BaseState& no_authorities() {
    mint_authority_tag = 0;
    freeze_authority_tag = 0;
    return *this;
  }
  BaseState& supply(std::uint64_t value) {
    supply_le.fill(0);
    for (std::size_t i = 0; i < 8; ++i) supply_le[i] = static_cast<std::uint8_t>(value >> (8 * i));
    return *this;
  }
  /// Supply 2^bit.
  BaseState& supply_pow2(unsigned bit) {
    supply_le.fill(0);
    supply_le[bit / 8] = static_cast<std::uint8_t>(1u << (bit % 8));
    return *this;
  }

  /// Writes the base state at the start of `filler`.
  void fill(Filler& filler) const {
    filler.seek(0)
        .u32(mint_authority_tag)
        .bytes(mint_authority.data(), mint_authority.size())
        .bytes(supply_le.data(), supply_le.size())
        .u8(decimals)
        .u8(is_initialized)
        .u32(freeze_authority_tag)
        .bytes(freeze_authority.data(), freeze_authority.size());
  }
  [[nodiscard]] Bytes bytes() const {
    Filler filler(kBaseLen);
    fill(filler);
    return filler.done();
  }
};

/// Base state, zero padding up to byte 213, account type `type`, then `extension`.
inline Bytes with_extensions(const BaseState& base, const Bytes& extension, std::uint8_t type = 1) {
  Filler filler(kExtensionOffset + extension.size());
  base.fill(filler);
  return filler.seek(kTypeOffset).u8(type).bytes(extension).done();
}

/// A mint account of exactly `length` bytes (at least 106): zero bytes behind the base state, with
/// the account type 1 at byte 213 when the data reaches that far.
inline Bytes account_of_length(std::size_t length, const BaseState& base = {}) {
  Filler filler(length);
  base.fill(filler);
  if (length > kTypeOffset) filler.seek(kTypeOffset).u8(1);
  return filler.done();
}

/// A copy of `bytes` with `values` written from `offset` on.
inline Bytes patched(Bytes bytes, std::size_t offset, std::initializer_list<std::uint8_t> values) {
  std::copy(values.begin(), values.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset));
  return bytes;
}

/// A copy of the first `length` bytes of `bytes`, zero-extended when longer.
inline Bytes resized(const Bytes& bytes, std::size_t length) {
  return Filler(length).bytes(bytes.data(), std::min(length, bytes.size())).done();
}

/// A copy of `bytes` with `extra` appended.
inline Bytes appended(const Bytes& bytes, std::initializer_list<std::uint8_t> extra) {
  return Filler(bytes.size() + extra.size()).bytes(bytes).bytes(extra.begin(), extra.size()).done();
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

/// The Borsh metadata record: two 32-byte keys, name, symbol, URI, the pair count and the pairs.
struct MetadataRecord {
  std::string name = "Token";
  std::string symbol = "TKN";
  std::string uri = "https://example.org/t.json";
  Pairs pairs = {{"derived_from", "1"}, {"1", "origin-mint"}};
  Key first_key = key_of(0x33);
  Key second_key = key_of(0x44);

  [[nodiscard]] Bytes bytes() const {
    std::size_t size = 64 + 12 + name.size() + symbol.size() + uri.size() + 4;
    for (const auto& [k, v] : pairs) size += 8 + k.size() + v.size();
    Filler filler(size);
    filler.bytes(first_key.data(), first_key.size()).bytes(second_key.data(), second_key.size());
    filler.text(name).text(symbol).text(uri).u32(static_cast<std::uint32_t>(pairs.size()));
    for (const auto& [k, v] : pairs) filler.text(k).text(v);
    return filler.done();
  }
};

/// A mint account whose extension area holds 72 prefix bytes and then `record` to the very end.
inline Bytes metadata_account(const Bytes& record, const BaseState& base = {}) {
  const Bytes prefix(kMetadataPrefix, 0xEE);  // never read: any content will do
  return with_extensions(base, Filler(kMetadataPrefix + record.size()).bytes(prefix).bytes(record).done());
}

inline Bytes metadata_account(const MetadataRecord& record = {}, const BaseState& base = {}) {
  return metadata_account(record.bytes(), base);
}

/// A mint account whose record has exactly `pairs` (default texts otherwise).
inline Bytes metadata_with_pairs(Pairs pairs) {
  MetadataRecord record;
  record.pairs = std::move(pairs);
  return metadata_account(record);
}

}  // namespace ds::token::testing
