/*
 * Sends rows from a rewindable source to the server in batches, has it keep a verdict per address
 * in a temporary table, then reads back the counts, some example addresses and, on request, the
 * stored rows that no batch named. The statements run in that order in one transaction, and the
 * results gather in one VerifyOutcome that the transaction body clears when it starts. A failed
 * step leaves the body early and comes back under one context.
 */
#include "db/verify_mint_accounts.hpp"

#include <algorithm>
#include <cstdint>

#include "db/binary_value.hpp"
#include "db/row_arrays.hpp"
#include "db/transaction.hpp"

namespace ds::db {
namespace asio = boost::asio;
namespace {

constexpr auto kMissing = static_cast<std::int64_t>(kMissingVerdict);

// The counts of the verdicts, in the columns of kCountVerdictsSql.
Result<void> read_counts(const PgRows& rows, VerifyOutcome& outcome) {
  // Only position ties a counter to its column, so a change of order here or in the statement
  // would swap counts without an error.
  std::array<std::uint64_t*, 6> counts{&outcome.equal,           &outcome.missing,      &outcome.differing,
                                       &outcome.version_differs, &outcome.bytes_differ, &outcome.document_differs};
  for (std::size_t column = 0; column < counts.size(); ++column) {
    // A result without rows fails like an unreadable count, since zeros left in place would make
    // matches() report agreement.
    const auto count = rows.empty() ? std::nullopt : binary_count(rows.at(0, column));
    if (!count) return fail("the server did not say how many rows compared which way");
    *counts[column] = *count;
  }
  return {};
}

Result<void> read_examples(const PgRows& rows, VerifyOutcome& outcome) {
  for (std::size_t row = 0; row < rows.size(); ++row) {
    const auto verdict = binary_integer(rows.at(row, 1));
    if (!rows.at(row, 0) || !verdict) return fail("the server gave back an example that cannot be read");
    // Tested first because 8 has none of the low three bits and would be listed as differing in
    // nothing. A verdict of 5 (1 + 4) gives version and document true, bytes false.
    if (*verdict == kMissing) {
      outcome.missing_examples.push_back(*rows.at(row, 0));
    } else {
      outcome.differing_examples.push_back(
          {*rows.at(row, 0), (*verdict & 1) != 0, (*verdict & 2) != 0, (*verdict & 4) != 0});
    }
  }
  return {};
}

Result<void> read_extra(const PgRows& rows, VerifyOutcome& outcome) {
  outcome.extra = 0;
  for (std::size_t row = 0; row < rows.size(); ++row) {
    const auto count = binary_count(rows.at(row, 1));
    if (!rows.at(row, 0) || !count) return fail("the server gave back a row that cannot be read");
    // The window count is taken before LIMIT, so each row repeats the full total: 12 extra rows
    // with a limit of 5 come back as five rows that each say 12.
    outcome.extra = *count;
    outcome.extra_examples.push_back(*rows.at(row, 0));
  }
  return {};
}

}  // namespace

asio::awaitable<Result<VerifyOutcome>> verify_mint_accounts(PgPool& pool, const VerifiedRows& rows,
                                                            VerifyOptions options) {
  VerifyOutcome outcome;
  std::vector<MintAccountRow> batch;
  const auto most = std::max<std::size_t>(options.batch_rows, 1);
  ParamList examples;
  // The parameter is a 4-byte integer, so a larger request is capped rather than wrapped.
  examples.int4(static_cast<std::int32_t>(std::min<std::size_t>(options.examples, INT32_MAX)));
  const auto body = [&](Transaction& transaction) -> asio::awaitable<Result<void>> {
    // The body can run again after a lost connection. The example lists are appended to, so
    // without this and the rewind a second run would add to the first one's results.
    outcome = {};
    if (auto created = co_await transaction.run(kCreateVerdictsSql); !created) co_return created;
    if (auto rewound = rows.rewind(); !rewound) co_return rewound;
    for (bool more = true; more;) {
      auto read = rows.next(batch, most);
      if (!read) co_return tl::unexpected(std::move(read.error()));
      // A read that says false may still have filled the batch, so its rows are compared before
      // the loop ends.
      more = *read;
      if (batch.empty()) continue;
      const RowArrays arrays(batch);
      const auto params = arrays.params();
      if (auto compared = co_await transaction.run(kCompareBatchSql, params); !compared) co_return compared;
    }
    if (auto counted = co_await transaction.run(kCountVerdictsSql); !counted) co_return counted;
    if (auto read = read_counts(transaction.rows(), outcome); !read) co_return read;
    if (auto listed = co_await transaction.run(kVerdictExamplesSql, examples.view()); !listed) co_return listed;
    if (auto read = read_examples(transaction.rows(), outcome); !read) co_return read;
    // `extra` stays unset here, which matches() takes as no extra rows.
    if (!options.count_extra) co_return Result<void>{};
    // As in the prune: without statistics the planner may read the table once per verdict.
    if (auto analyzed = co_await transaction.run(kAnalyzeVerdictsSql); !analyzed) co_return analyzed;
    if (auto extra = co_await transaction.run(kExtraRowsSql, examples.view()); !extra) co_return extra;
    co_return read_extra(transaction.rows(), outcome);
  };
  if (auto done = co_await run_transaction(pool, body); !done) {
    co_return tl::unexpected(std::move(done.error()).context("failed to verify public.mint_accounts"));
  }
  co_return outcome;
}

}  // namespace ds::db
