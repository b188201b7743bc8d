/*
 * Checks how a sequence of generated accounts is cut into pages, how the cursors between pages are
 * read back, and what is written for one page or left after a whole paged fetch. Repeats tie the
 * tests together: a page may open with the later state of the account just before it, so that
 * index is met twice and its later state is the one that stays. The paging, stream and fetch tests
 * work out their expectation with a plain loop over indexes and compare it with the code under
 * test. Both sides must use the same config, since the accounts are generated from it.
 */
#include "node_double/account_pages.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/base64.hpp"
#include "node_double/expected_rows.hpp"
#include "node_double/program_accounts_body.hpp"

namespace ds::tools {
namespace {

// Walks every page of a sequence from the first one.
std::vector<PageSpan> all_pages(std::uint64_t accounts, std::uint32_t limit, std::uint32_t repeat_every) {
  std::vector<PageSpan> pages;
  std::optional<PageStart> start = PageStart{};
  // A page covers at least one new account unless the sequence is empty, so a right walk ends
  // within this cap. A `next` that never runs out is cut off here and fails the caller's page
  // count instead of hanging the test.
  while (start && pages.size() <= accounts + 1) {
    pages.push_back(page_at(accounts, limit, repeat_every, *start));
    start = pages.back().next;
  }
  return pages;
}

// Pages follow each other without a gap or an overlap, each covers `limit` indexes (one less
// when it opens with a repeat) but the last, and repeats fall on every Nth page, never on a page
// of one account.
TEST(AccountPages, CoverTheSequenceOnceWithRepeatsWhereAsked) {
  struct Case {
    std::uint64_t accounts;
    std::uint32_t limit;
    std::uint32_t repeat_every;
    std::size_t pages;
    std::size_t repeats;
  };
  // Take {100, 7, 2, 16, 7}: pages 0 and 1 cover 14 indexes and each later pair covers 6 + 7 = 13,
  // so 92 are covered after page 13, page 14 takes 6 and page 15 the last 2. The even pages from 2
  // to 14 repeat, which makes 7. No accounts at all still give one empty page.
  const Case cases[] = {
      {0, 1, 0, 1, 0},     {0, 10'000, 3, 1, 0}, {1, 1, 0, 1, 0},     {10, 1, 0, 10, 0},
      {10, 3, 0, 4, 0},    {9, 3, 0, 3, 0},      {10, 9, 0, 2, 0},    {10, 10, 0, 1, 0},
      {10, 11, 0, 1, 0},   {10, 1, 1, 10, 0},    {100, 2, 1, 99, 98}, {100, 7, 2, 16, 7},
      {100, 10, 3, 11, 3}, {20, 10, 1, 3, 2},    {19, 10, 1, 2, 1},   {25'000, 10'000, 1, 3, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.accounts) + " accounts in pages of " + std::to_string(c.limit) + ", repeat every " +
                 std::to_string(c.repeat_every));
    const auto pages = all_pages(c.accounts, c.limit, c.repeat_every);
    ASSERT_EQ(pages.size(), c.pages);
    // One past the last index covered so far, which is where the next page must begin.
    std::uint64_t covered = 0;
    std::vector<std::uint64_t> repeated;
    for (std::size_t k = 0; k < pages.size(); ++k) {
      const auto& page = pages[k];
      EXPECT_EQ(page.start.number, k);
      EXPECT_EQ(page.start.begin, covered);
      // Page 0 has no earlier account to repeat. With a limit of 1 the repeat would fill the page
      // and the walk would never advance.
      const bool repeats = c.repeat_every > 0 && k > 0 && k % c.repeat_every == 0 && c.limit >= 2;
      EXPECT_EQ(page.repeated.has_value(), repeats) << "page " << k;
      if (page.repeated) {
        EXPECT_EQ(*page.repeated, page.start.begin - 1);
        repeated.push_back(*page.repeated);
      }
      // A repeat counts towards the limit: with a limit of 10 and a repeat on every page after the
      // first, 20 accounts split into 10, 9 and 1.
      const std::uint64_t room = c.limit - (repeats ? 1 : 0);
      if (page.next) {
        EXPECT_EQ(page.end - page.start.begin, room) << "page " << k;
        EXPECT_EQ(*page.next, (PageStart{k + 1, page.end}));
      } else {
        // A last page may be exactly full: 10 accounts in pages of 10 make one page, with no empty
        // one after it.
        EXPECT_EQ(page.end, c.accounts);
        EXPECT_LE(page.end - page.start.begin, room);
      }
      covered = page.end;
    }
    EXPECT_EQ(covered, c.accounts);
    EXPECT_EQ(repeated.size(), c.repeats);
    EXPECT_EQ(repeated_accounts(c.accounts, c.limit, c.repeat_every), repeated);
  }
}

// A cursor leads back to its page; anything else is refused: another double's cursor, a changed
// or cut one, a number, the first page's start (never issued), a start past the end.
TEST(AccountPages, CursorsAreOpaqueAndOnlyThoseIssuedAreTaken) {
  GeneratorConfig config;
  config.accounts = 5000;
  config.seed = 4;
  // 4999 is the last index of 5000 accounts, so it is the highest start a page can have.
  for (const PageStart start : {PageStart{1, 1}, PageStart{1, 1000}, PageStart{7, 4999}, PageStart{4998, 4999}}) {
    const std::string cursor = encode_cursor(config, start);
    EXPECT_EQ(decode_cursor(config, cursor), start) << cursor;
  }
  const std::string good = encode_cursor(config, {2, 2000});
  GeneratorConfig other_seed = config;
  other_seed.seed = 5;
  GeneratorConfig other_count = config;
  other_count.accounts = 5001;
  std::string changed = good;
  // Picks a letter that differs from the one there, so the cursor changes whatever it held.
  changed[3] = changed[3] == 'A' ? 'B' : 'A';
  auto bytes = *common::base64_decode(good);
  bytes[16] ^= 1;  // the check value
  const struct {
    const char* name;
    std::string cursor;
    // Held by reference, so the configs above must outlive the table.
    const GeneratorConfig& config;
  } refused[] = {
      {"another seed's", good, other_seed},
      {"another count's", good, other_count},
      {"one character changed", changed, config},
      {"its check value changed", common::base64_encode(bytes), config},
      {"cut short", good.substr(0, 28), config},
      {"longer", good + "AAAA", config},
      {"empty", "", config},
      {"a plain number", "2000", config},
      {"not base64", "page two!", config},
      {"the first page", encode_cursor(config, {0, 0}), config},
      {"past the end", encode_cursor(config, {9, 5000}), config},
  };
  // The last two rows come from encode_cursor with the same config, so only their start can get
  // them refused: 5000 is one past the last index. Cutting at 28 characters and adding "AAAA" both
  // go by whole base64 groups of four, so bad grouping is not what is tried there.
  for (const auto& c : refused) EXPECT_EQ(decode_cursor(c.config, c.cursor), std::nullopt) << c.name;
}

// The stream of a page writes the later state first, then the indexes of its span that were
// written at or after the slot and match the filters.
TEST(AccountPages, AStreamCoversItsSpanOnly) {
  GeneratorConfig config;
  config.accounts = 300;
  config.non_mint_share = 0.3;
  const auto all = generate_accounts(config);
  const std::vector<AccountFilter> mints_only = {AccountFilter{{}, 213, {1}}};
  struct Case {
    const char* name;
    std::vector<AccountFilter> filters;
    ArraySpan span;
    std::uint64_t begin;
  };
  const Case cases[] = {
      {"a middle span", {}, {120, 0, {}}, 40},
      {"an empty span", {}, {40, 0, {}}, 40},
      {"a span past the end", {}, {1000, 0, {}}, 250},
      {"written since slot 700", {}, {200, 700, {}}, 0},
      {"mints, opened by a later state", mints_only, {200, 0, 99}, 100},
      {"a later state, then the recent ones", {}, {200, 500, 99}, 100},
      {"a later state after the last write slot asked", {}, {200, 1001, 99}, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<GeneratedAccount> expected;
    // A later state counts as written at the last write slot, 1000 here: asking since slot 500
    // keeps it, asking since 1001 drops it. It must pass the filter like the others.
    if (c.span.later_state_of && c.span.changed_since_slot <= config.last_write_slot) {
      auto later = generate_account(config, *c.span.later_state_of, AccountState::Later);
      if (c.filters.empty() || c.filters[0].matches(later.data)) expected.push_back(std::move(later));
    }
    // The end is cut to the number of accounts: a span from 250 to 1000 covers 250 to 299.
    for (std::uint64_t i = c.begin; i < std::min<std::uint64_t>(*c.span.end, config.accounts); ++i) {
      const bool matches = c.filters.empty() || c.filters[0].matches(all[i].data);
      if (matches && all[i].write_slot >= c.span.changed_since_slot) expected.push_back(all[i]);
    }
    std::vector<GeneratedAccount> seen;
    ArrayPosition from;
    from.next_index = c.begin;
    auto stream = AccountArrayStream::create(
        config, AccountEncoding::Base64, c.filters, from,
        [&](const GeneratedAccount& account) -> Result<void> {
          seen.push_back(account);
          return {};
        },
        c.span);
    ASSERT_TRUE(stream);
    // The text is kept across fills, so the size handed over grows with it, and the closing checks
    // see the whole array with both brackets, even for an empty span.
    std::string text;
    while (!stream->done()) ASSERT_TRUE(stream->fill(text, text.size() + 5000));
    // Stops here on a mismatch, since the loop below uses one index for both lists.
    ASSERT_EQ(seen.size(), expected.size());
    for (std::size_t i = 0; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i].address, expected[i].address) << i;
      EXPECT_EQ(seen[i].data, expected[i].data) << i;
      EXPECT_EQ(seen[i].state, expected[i].state) << i;
    }
    EXPECT_EQ(stream->stats().accounts, expected.size());
    EXPECT_EQ(text.front(), '[');
    EXPECT_EQ(text.back(), ']');
  }
}

// A fetch by a plan ends with the later state of each repeated account and without the accounts
// written before its slot; the counts say how many mints that leaves.
TEST(FetchedStates, KnowWhichStateOfEachAccountStays) {
  GeneratorConfig config;
  config.accounts = 400;
  config.non_mint_share = 0.2;
  config.malformed_share = 0.1;
  const auto all = generate_accounts(config);
  const FetchPlan plans[] = {{0, 0, 0}, {0, 3, 0}, {10, 0, 0}, {10, 2, 0}, {7, 1, 600}, {1, 1, 0}, {10, 2, 1001}};
  for (const auto& plan : plans) {
    SCOPED_TRACE("pages of " + std::to_string(plan.page_size) + ", repeat every " +
                 std::to_string(plan.repeat_every_pages) + ", since " + std::to_string(plan.changed_since_slot));
    // Without a page size there are no pages and so no repeats, even when the plan names an
    // interval. With {10, 2, 0}, page 2 begins at 20 and repeats 19.
    const auto repeated = plan.page_size > 0
                              ? repeated_accounts(config.accounts, plan.page_size, plan.repeat_every_pages)
                              : std::vector<std::uint64_t>{};
    FetchedStates states(config, plan);
    std::uint64_t mints = 0;
    for (const auto& account : all) {
      const bool later = std::find(repeated.begin(), repeated.end(), account.index) != repeated.end();
      const auto* state = states.final_state(account);
      // The slot of the first state decides only for accounts that are not repeated. With {7, 1,
      // 600} a repeated account first written at slot 300 still stays, because its later state is
      // from slot 1000.
      if (!later && account.write_slot < plan.changed_since_slot) {
        EXPECT_EQ(state, nullptr) << account.index;
        continue;
      }
      if (later && config.last_write_slot < plan.changed_since_slot) {
        EXPECT_EQ(state, nullptr) << account.index;
        continue;
      }
      ASSERT_NE(state, nullptr) << account.index;
      EXPECT_EQ(state->state, later ? AccountState::Later : AccountState::First);
      EXPECT_EQ(state->address, account.address);
      EXPECT_EQ(state->data, generate_account(config, account.index, state->state).data);
      EXPECT_EQ(state->expected.has_value(), account.kind == AccountKind::Mint);
      if (account.kind == AccountKind::Mint) ++mints;
    }
    EXPECT_EQ(states.stats().mints, mints);
    // Makes sure that plans meant to repeat really do, or the later-state checks above would pass
    // without having tested anything.
    if (plan.repeat_every_pages > 0 && plan.page_size >= 2) {
      EXPECT_FALSE(repeated.empty());
    }
  }
}

}  // namespace
}  // namespace ds::tools
