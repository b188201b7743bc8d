#pragma once

#include <cstddef>

#include <boost/asio/awaitable.hpp>

#include "backfill/pipeline/write_context.hpp"

namespace ds::backfill::pipeline {

/// Writes the spill file's rows one statement each, with `workers` writes in flight at most and
/// the rows in flight within the context's WriteBudget (kRowWriteCopies times their bytes), taking
/// records in file order and counting each account when its write ends (so in completion order).
/// The accounts of one address are written one after the other in file order, so the later
/// account's row is the one that stays. Returns when every worker has ended: at the end of the
/// file, or after a stop or an error, once the writes under way have ended.
boost::asio::awaitable<void> write_rows(WriteContext& context, const RowWrite& write_row, std::size_t workers);

}  // namespace ds::backfill::pipeline
