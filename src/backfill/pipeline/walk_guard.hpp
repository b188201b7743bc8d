#pragma once

// Keeps a paged walk finite, whatever cursors the node hands out: a cursor that comes back, after
// any number of pages, would lead round the same pages for ever, and a node can lead a walk on
// through empty pages with new cursors without end.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "common/error.hpp"

namespace ds::backfill::pipeline {

/// Empty pages in a row after which a walk is given up: 1,000, or as many as hold 100,000
/// accounts when the pages are smaller than 100 (a filter that lets few accounts through can leave
/// long runs of small pages empty on a real chain).
[[nodiscard]] std::uint64_t most_empty_pages_in_a_row(std::uint64_t page_size) noexcept;

/// Empty pages in a row after which a walk of what changed since a slot is given up: such a walk
/// finds most pages empty on a program that changed little. After a walk of the whole program in
/// `walk_pages` pages, that many more than most_empty_pages_in_a_row (a sweep covers no more than
/// the program); without one, as many as hold 100,000,000 accounts, more than the largest programs.
[[nodiscard]] std::uint64_t most_empty_pages_since(std::uint64_t page_size,
                                                   std::optional<std::uint64_t> walk_pages) noexcept;

/// Follows one walk page by page. It keeps a 128-bit digest of every cursor the walk was led to
/// and the page that led there (a few dozen bytes a page, not the cursors), so the requests of a
/// walk are bounded by the accounts the node sent: at most `most_empty` pages in a row without one.
class WalkGuard {
 public:
  explicit WalkGuard(std::uint64_t most_empty) : most_empty_(most_empty) {}

  /// The page just read brought `accounts` and leads to `next`. Fails, in words that say what the
  /// node did, when `next` is a cursor the walk was led to before (a cycle: the pages would come
  /// round again for ever), or when this is the `most_empty`-th page in a row without an account.
  [[nodiscard]] Result<void> follow(std::uint64_t accounts, std::string_view next);

  /// Pages followed so far.
  [[nodiscard]] std::uint64_t pages() const noexcept { return pages_; }

 private:
  using Digest = std::array<std::uint64_t, 2>;
  struct DigestHash {
    std::size_t operator()(const Digest& d) const noexcept { return static_cast<std::size_t>(d[0]); }
  };
  [[nodiscard]] static Digest digest(std::string_view cursor) noexcept;

  std::uint64_t most_empty_;
  std::uint64_t pages_ = 0;
  std::uint64_t empty_in_a_row_ = 0;
  std::unordered_map<Digest, std::uint64_t, DigestHash> seen_;  // digest -> the page that led to it
};

}  // namespace ds::backfill::pipeline
