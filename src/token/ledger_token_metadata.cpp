#include "token/ledger_token_metadata.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace ds::ledger {
namespace {

// The null is built with `storage` too, so both outcomes share the parent's memory resource.
boost::json::value optional_text(const std::optional<std::string>& text, const boost::json::storage_ptr& storage) {
  if (text) return boost::json::value(boost::json::string_view(*text), storage);
  return boost::json::value(nullptr, storage);
}

// What follows the backslash for each byte that must be escaped inside a JSON string, 0 for a byte
// written as it is; 'u' means \u00xx.
constexpr std::array<char, 256> make_escapes() {
  std::array<char, 256> table{};
  for (std::size_t c = 0; c < 0x20; ++c) table[c] = 'u';
  table['\b'] = 'b';
  table['\t'] = 't';
  table['\n'] = 'n';
  table['\f'] = 'f';
  table['\r'] = 'r';
  table['"'] = '"';
  table['\\'] = '\\';
  return table;
}
constexpr auto kEscapes = make_escapes();
constexpr std::string_view kHexDigits = "0123456789abcdef";

// The longest form of a byte inside a JSON string: \u00xx.
constexpr std::size_t kLongestEscape = 6;

// One byte of a JSON string, escaped where it must be.
char* put_char(char* at, char c) noexcept {
  const auto byte = static_cast<unsigned char>(c);
  const char escape = kEscapes[byte];
  if (escape == 0) {
    *at = c;
    return at + 1;
  }
  at[0] = '\\';
  at[1] = escape;
  if (escape != 'u') return at + 2;
  at[2] = '0';
  at[3] = '0';
  at[4] = kHexDigits[byte >> 4];
  at[5] = kHexDigits[byte & 15];
  return at + kLongestEscape;
}

#if defined(__SSE2__)
// Whether any byte of `group` is below 0x20, a double quote or a backslash.
bool needs_escape(__m128i group) noexcept {
  const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(group, _mm_set1_epi8(0x1f)), group);
  const __m128i quote = _mm_cmpeq_epi8(group, _mm_set1_epi8('"'));
  const __m128i backslash = _mm_cmpeq_epi8(group, _mm_set1_epi8('\\'));
  return _mm_movemask_epi8(_mm_or_si128(control, _mm_or_si128(quote, backslash))) != 0;
}

__m128i load16(const char* at) noexcept { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)); }
void store16(char* at, __m128i group) noexcept { _mm_storeu_si128(reinterpret_cast<__m128i*>(at), group); }
__m128i load8(const char* at) noexcept { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(at)); }
void store8(char* at, __m128i group) noexcept { _mm_storel_epi64(reinterpret_cast<__m128i*>(at), group); }
__m128i load4(const char* at) noexcept {
  std::int32_t word;
  std::memcpy(&word, at, sizeof word);
  return _mm_cvtsi32_si128(word);
}
void store4(char* at, __m128i group) noexcept {
  const std::int32_t word = _mm_cvtsi128_si32(group);
  std::memcpy(at, &word, sizeof word);
}

// The plain bytes of a text at most 16 long, copied whole when none needs an escape: two loads
// that overlap unless the length is 8 or 16 (4 or 8 for shorter ones) are checked together.
// Returns where the copy ends, or nullptr when a byte needs an escape.
char* put_short_plain(char* at, const char* in, std::size_t length) noexcept {
  if (length >= 8) {
    const __m128i head = load8(in);
    const __m128i tail = load8(in + length - 8);
    if (needs_escape(_mm_unpacklo_epi64(head, tail))) return nullptr;
    store8(at, head);
    store8(at + length - 8, tail);
  } else {
    const __m128i head = load4(in);
    const __m128i tail = load4(in + length - 4);
    if (needs_escape(_mm_unpacklo_epi32(head, tail))) return nullptr;
    store4(at, head);
    store4(at + length - 4, tail);
  }
  return at + length;
}
#endif

// `text` as a JSON string. Texts are mostly plain: they are copied sixteen bytes at a time, and
// only a group that holds a byte to escape goes byte by byte.
char* put_string(char* at, std::string_view text) noexcept {
  *at++ = '"';
  const char* in = text.data();
  const char* const end = in + text.size();
#if defined(__SSE2__)
  if (text.size() > 16) {
    for (; end - in > 16; in += 16) {
      const __m128i group = load16(in);
      if (needs_escape(group)) {
        for (int i = 0; i < 16; ++i) at = put_char(at, in[i]);
      } else {
        store16(at, group);
        at += 16;
      }
    }
    // The last sixteen bytes, which overlap the group before unless the length is a multiple of
    // sixteen. When none of them needs an escape, the overlapped ones were copied as they are, so
    // the sixteen are copied again over them.
    const __m128i group = load16(end - 16);
    if (!needs_escape(group)) {
      const auto overlap = in - (end - 16);
      store16(at - overlap, group);
      at += 16 - overlap;
      in = end;
    }
  } else if (text.size() >= 4) {
    if (char* copied = put_short_plain(at, in, text.size())) {
      at = copied;
      in = end;
    }
  }
#endif
  for (; in < end; ++in) at = put_char(at, *in);
  *at++ = '"';
  return at;
}

template <std::size_t N>
char* put_literal(char* at, const char (&literal)[N]) noexcept {
  std::memcpy(at, literal, N - 1);
  return at + N - 1;
}

char* put_number(char* at, std::uint32_t value) noexcept {
  return std::to_chars(at, at + std::numeric_limits<std::uint32_t>::digits10 + 1, value).ptr;
}

char* put_optional_string(char* at, const std::optional<std::string>& text) noexcept {
  return text ? put_string(at, *text) : put_literal(at, "null");
}

constexpr std::size_t string_bound(std::size_t length) noexcept { return 2 + kLongestEscape * length; }
constexpr std::size_t string_bound(const std::optional<std::string>& text) noexcept {
  return text ? string_bound(text->size()) : 4;
}

// The keys and punctuation of the object, the two numbers at their longest.
constexpr std::size_t kFixedBound = 256;
// Besides its two strings a pair takes ",[", "," and "]".
constexpr std::size_t kPairPunctuation = 4;

}  // namespace

Result<boost::json::value> to_json(const TokenMetadata& record, boost::json::storage_ptr storage) noexcept {
  // The function is `noexcept`: an exception leaving it would end the process, so it becomes a
  // failed result.
  try {
    boost::json::array pairs(storage);
    pairs.reserve(record.additional_metadata.size());
    // Pairs become two-element arrays, not object members, so order and repeated keys survive:
    // (a,1), (a,2) gives [["a","1"],["a","2"]].
    for (const auto& [key, value] : record.additional_metadata) {
      boost::json::array pair(storage);
      pair.reserve(2);
      pair.emplace_back(boost::json::string_view(key));
      pair.emplace_back(boost::json::string_view(value));
      pairs.emplace_back(std::move(pair));
    }
    boost::json::object object(storage);
    object.reserve(11);
    object.emplace("name", boost::json::string_view(record.name));
    object.emplace("mint", boost::json::string_view(record.mint));
    object.emplace("symbol", boost::json::string_view(record.symbol));
    object.emplace("uri", boost::json::string_view(record.uri));
    object.emplace("decimals", record.decimals);
    object.emplace("mintAuthority", optional_text(record.mint_authority, storage));
    object.emplace("freezeAuthority", optional_text(record.freeze_authority, storage));
    object.emplace("supply", boost::json::string_view(record.supply));
    object.emplace("originChainId", record.origin_chain_id);
    object.emplace("originChainMint", boost::json::string_view(record.origin_chain_mint));
    object.emplace("additionalMetadata", std::move(pairs));
    return boost::json::value(std::move(object));
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

std::size_t json_text_bound(const TokenMetadata& record) noexcept {
  std::size_t bound = kFixedBound + string_bound(record.name.size()) + string_bound(record.mint.size()) +
                      string_bound(record.symbol.size()) + string_bound(record.uri.size()) +
                      string_bound(record.mint_authority) + string_bound(record.freeze_authority) +
                      string_bound(record.supply.size()) + string_bound(record.origin_chain_mint.size());
  for (const auto& [key, value] : record.additional_metadata) {
    bound += kPairPunctuation + string_bound(key.size()) + string_bound(value.size());
  }
  return bound;
}

std::size_t write_json_text(const TokenMetadata& record, char* out) noexcept {
  char* at = put_literal(out, R"({"name":)");
  at = put_string(at, record.name);
  at = put_literal(at, R"(,"mint":)");
  at = put_string(at, record.mint);
  at = put_literal(at, R"(,"symbol":)");
  at = put_string(at, record.symbol);
  at = put_literal(at, R"(,"uri":)");
  at = put_string(at, record.uri);
  at = put_literal(at, R"(,"decimals":)");
  at = put_number(at, record.decimals);
  at = put_literal(at, R"(,"mintAuthority":)");
  at = put_optional_string(at, record.mint_authority);
  at = put_literal(at, R"(,"freezeAuthority":)");
  at = put_optional_string(at, record.freeze_authority);
  at = put_literal(at, R"(,"supply":)");
  at = put_string(at, record.supply);
  at = put_literal(at, R"(,"originChainId":)");
  at = put_number(at, record.origin_chain_id);
  at = put_literal(at, R"(,"originChainMint":)");
  at = put_string(at, record.origin_chain_mint);
  at = put_literal(at, R"(,"additionalMetadata":[)");
  bool first = true;
  for (const auto& [key, value] : record.additional_metadata) {
    at = first ? put_literal(at, "[") : put_literal(at, ",[");
    first = false;
    at = put_string(at, key);
    *at++ = ',';
    at = put_string(at, value);
    *at++ = ']';
  }
  at = put_literal(at, "]}");
  return static_cast<std::size_t>(at - out);
}

Result<void> append_json_text(const TokenMetadata& record, std::string& out) noexcept {
  try {
    const std::size_t start = out.size();
    out.resize(start + json_text_bound(record));
    out.resize(start + write_json_text(record, out.data() + start));
    return {};
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

}  // namespace ds::ledger
