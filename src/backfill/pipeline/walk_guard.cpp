/*
 * Ends a paged walk on either of two signs: too long a run of pages without an account, or a
 * cursor met before. The free functions work out how long is too long; follow counts the page
 * first, then looks up its cursor's digest among the earlier ones. It numbers the pages itself, so
 * it needs one call per page, in walk order.
 */
#include "backfill/pipeline/walk_guard.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace ds::backfill::pipeline {
namespace {

constexpr std::uint64_t kFewestEmptyPages = 1000;
constexpr std::uint64_t kEmptyAccounts = 100'000;
constexpr std::uint64_t kLargestProgram = 100'000'000;

constexpr std::uint64_t mix(std::uint64_t z) noexcept {
  z += 0x9e3779b97f4a7c15ULL;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

}  // namespace

std::uint64_t most_empty_pages_in_a_row(std::uint64_t page_size) noexcept {
  const std::uint64_t size = std::max<std::uint64_t>(page_size, 1);
  // Rounded up, then held to the floor: pages of 30 give 3,334, while pages of 1,000 give 100,
  // raised to 1,000.
  return std::max(kFewestEmptyPages, (kEmptyAccounts + size - 1) / size);
}

std::uint64_t most_empty_pages_since(std::uint64_t page_size, std::optional<std::uint64_t> walk_pages) noexcept {
  if (walk_pages) return most_empty_pages_in_a_row(page_size) + *walk_pages;
  const std::uint64_t size = std::max<std::uint64_t>(page_size, 1);
  return std::max(kFewestEmptyPages, (kLargestProgram + size - 1) / size);
}

WalkGuard::Digest WalkGuard::digest(std::string_view cursor) noexcept {
  // Two lanes with keys of their own over the cursor's 8-byte words and its length: distinct
  // cursors of a walk are told apart whatever they hold.
  Digest lanes = {0x6375'7273'6f72'3031ULL ^ cursor.size(), 0x7761'6c6b'6775'6172ULL + cursor.size()};
  for (std::size_t at = 0; at < cursor.size(); at += 8) {
    std::uint64_t word = 0;
    // A short last word keeps zeros in its unread bytes; the length mixed into the starting lanes
    // tells such a cursor from one that really ends in zeros.
    std::memcpy(&word, cursor.data() + at, std::min<std::size_t>(8, cursor.size() - at));
    lanes[0] = mix(lanes[0] ^ word);
    lanes[1] = mix(lanes[1] + (word ^ 0xa5a5'a5a5'a5a5'a5a5ULL));
  }
  return {mix(lanes[0]), mix(lanes[1] ^ lanes[0])};
}

Result<void> WalkGuard::follow(std::uint64_t accounts, std::string_view next) {
  const std::uint64_t page = ++pages_;
  empty_in_a_row_ = accounts == 0 ? empty_in_a_row_ + 1 : 0;
  if (empty_in_a_row_ >= most_empty_) {
    return fail(
        fmt::format("{} pages in a row brought no account (pages {} to {}), so the node's pages would never end",
                    empty_in_a_row_, page - empty_in_a_row_ + 1, page));
  }
  // A repeat leaves the stored page number alone, so at->second is the earlier page. If page 7
  // brings the cursor page 6 gave, the walk stands still; if page 3 gave it, the walk circles.
  const auto [at, added] = seen_.try_emplace(digest(next), page);
  if (added) return {};
  if (at->second + 1 == page) {
    return fail("the node gave back the cursor it was asked with, so its pages would never end");
  }
  return fail(
      fmt::format("page {} led the walk back to the cursor page {} had given, so its pages would go round "
                  "for ever",
                  page, at->second));
}

}  // namespace ds::backfill::pipeline
