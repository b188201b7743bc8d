#pragma once

// How the double cuts its generated sequence into the pages of getProgramAccountsV2, and the
// cursors that lead from one page to the next. A page covers the next `limit` accounts of the
// sequence before any filter, so a filtered page may be short or empty and still not the last.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "node_double/mint_generator.hpp"

namespace ds::tools {

/// The accounts per page a request may ask for, and what it gets when it names no limit.
inline constexpr std::uint32_t kMinPageLimit = 1;
inline constexpr std::uint32_t kMaxPageLimit = 10'000;
inline constexpr std::uint32_t kDefaultPageLimit = 1'000;

/// Where a page starts: its number (0 for the first) and the index of the first account it covers.
struct PageStart {
  std::uint64_t number = 0;
  std::uint64_t begin = 0;
  friend bool operator==(const PageStart&, const PageStart&) = default;
};

/// One page: the indexes [start.begin, end) of the sequence, and on a page that repeats an
/// account, the index of the account whose later state comes first.
struct PageSpan {
  PageStart start;
  std::uint64_t end = 0;
  std::optional<std::uint64_t> repeated;
  /// Where the next page starts; nothing when this one reaches the end of the sequence.
  std::optional<PageStart> next;
};

/// The page at `start` among pages of `limit` (at least 1) accounts of a sequence of `accounts`.
/// With `repeat_every_pages` N > 0, every Nth page (pages N, 2N, ...) of a limit of at least 2
/// gives its first place to the later state of the last account of the page before it, as a chain
/// that wrote that account between the two pages would, and covers one index less.
[[nodiscard]] PageSpan page_at(std::uint64_t accounts, std::uint32_t limit, std::uint32_t repeat_every_pages,
                               PageStart start) noexcept;

/// The indexes, ascending, of the accounts whose later state a fetch through every page of
/// `limit` meets (see page_at).
[[nodiscard]] std::vector<std::uint64_t> repeated_accounts(std::uint64_t accounts, std::uint32_t limit,
                                                           std::uint32_t repeat_every_pages);

/// The cursor of the page at `start`: base64 of the start and of a check value keyed by the
/// accounts of `config` (their seed and count), so that it can be neither guessed nor brought from
/// a double that generates other accounts.
[[nodiscard]] std::string encode_cursor(const GeneratorConfig& config, PageStart start);

/// The start that `cursor` names; nothing for any text that encode_cursor did not make for
/// `config`, or that names no page after the first one.
[[nodiscard]] std::optional<PageStart> decode_cursor(const GeneratorConfig& config, std::string_view cursor);

/// The cursor of step `step` of a walk that leads nowhere (empty pages, NodeDoubleConfig::
/// cursor_cycle), told apart from every cursor of encode_cursor; and the step such a cursor names.
[[nodiscard]] std::string encode_detour_cursor(const GeneratorConfig& config, std::uint64_t step);
[[nodiscard]] std::optional<std::uint64_t> decode_detour_cursor(const GeneratorConfig& config, std::string_view cursor);

}  // namespace ds::tools
