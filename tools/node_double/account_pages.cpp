/*
 * Cuts a sequence of accounts into pages and turns page starts into cursor text and back. page_at
 * depends on its arguments alone, so a decoded cursor is enough to compute the page it names, and
 * repeated_accounts walks the same function from page 0 to the end. Both kinds of cursor share one
 * layout and differ in the key mixed into the check value, which is how decoding tells them apart.
 */
#include "node_double/account_pages.hpp"

#include <algorithm>
#include <array>

#include "common/base64.hpp"

namespace ds::tools {
namespace {

constexpr std::size_t kCursorBytes = 24;
constexpr std::uint64_t kCursorKey = 0x70616765'63757273ULL;
constexpr std::uint64_t kDetourKey = 0x64657475'72737465ULL;

std::uint64_t check_value(const GeneratorConfig& config, PageStart start, std::uint64_t key = kCursorKey) noexcept {
  std::uint64_t h = mix64(config.seed ^ key);
  h = mix64(h ^ config.accounts);
  h = mix64(h ^ start.number);
  return mix64(h ^ start.begin);
}

void put_le(std::uint64_t value, std::uint8_t* out) noexcept {
  for (std::size_t i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint64_t get_le(const std::uint8_t* in) noexcept {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 8; ++i) value |= std::uint64_t{in[i]} << (8 * i);
  return value;
}

std::string encode_with(const GeneratorConfig& config, PageStart start, std::uint64_t key) {
  std::array<std::uint8_t, kCursorBytes> bytes{};
  put_le(start.begin, bytes.data());
  put_le(start.number, bytes.data() + 8);
  put_le(check_value(config, start, key), bytes.data() + 16);
  return common::base64_encode(bytes);
}

std::optional<PageStart> decode_with(const GeneratorConfig& config, std::string_view cursor, std::uint64_t key) {
  const auto bytes = common::base64_decode(cursor);
  if (!bytes || bytes->size() != kCursorBytes) return std::nullopt;
  // The braces follow the member order, number before begin, while the bytes hold begin first;
  // encode_with must keep the same offsets.
  const PageStart start{get_le(bytes->data() + 8), get_le(bytes->data())};
  if (get_le(bytes->data() + 16) != check_value(config, start, key)) return std::nullopt;
  return start;
}

}  // namespace

PageSpan page_at(std::uint64_t accounts, std::uint32_t limit, std::uint32_t repeat_every_pages,
                 PageStart start) noexcept {
  PageSpan page;
  page.start = start;
  std::uint64_t room = std::max<std::uint32_t>(limit, 1);
  // With 10 accounts, a limit of 3 and a repeat every 2 pages, page 2 starts at 6, repeats account
  // 5 and has room for two more, so it ends at 8; page 3 covers 8 and 9 and is the last. Room of
  // at least 2 is required so that a repeating page still moves forward.
  if (repeat_every_pages > 0 && room >= 2 && start.number > 0 && start.begin > 0 &&
      start.number % repeat_every_pages == 0) {
    page.repeated = start.begin - 1;
    --room;
  }
  // The inner min keeps the subtraction from wrapping when the start lies past the end; such a
  // page is empty and has no next.
  page.end = start.begin + std::min(room, accounts - std::min(start.begin, accounts));
  if (page.end < accounts) page.next = PageStart{start.number + 1, page.end};
  return page;
}

std::vector<std::uint64_t> repeated_accounts(std::uint64_t accounts, std::uint32_t limit,
                                             std::uint32_t repeat_every_pages) {
  std::vector<std::uint64_t> repeated;
  if (repeat_every_pages == 0 || limit < 2) return repeated;
  std::optional<PageStart> start = PageStart{};
  while (start) {
    const PageSpan page = page_at(accounts, limit, repeat_every_pages, *start);
    if (page.repeated) repeated.push_back(*page.repeated);
    start = page.next;
  }
  return repeated;
}

std::string encode_cursor(const GeneratorConfig& config, PageStart start) {
  return encode_with(config, start, kCursorKey);
}

std::optional<PageStart> decode_cursor(const GeneratorConfig& config, std::string_view cursor) {
  const auto start = decode_with(config, cursor, kCursorKey);
  // page_at never gives a next start with number 0, begin 0 or begin at the end of the sequence,
  // so these are refused even when the check value matches.
  if (!start || start->number == 0 || start->begin == 0 || start->begin >= config.accounts) return std::nullopt;
  return start;
}

std::string encode_detour_cursor(const GeneratorConfig& config, std::uint64_t step) {
  return encode_with(config, PageStart{step, 0}, kDetourKey);
}

std::optional<std::uint64_t> decode_detour_cursor(const GeneratorConfig& config, std::string_view cursor) {
  const auto start = decode_with(config, cursor, kDetourKey);
  if (!start || start->begin != 0) return std::nullopt;
  return start->number;
}

}  // namespace ds::tools
