#pragma once

#include <cstddef>

#include <boost/asio/awaitable.hpp>

#include "backfill/pipeline/write_context.hpp"

namespace ds::backfill::pipeline {

/// Writes the spill file's rows in batches of at most `batch_size`, gathered by address into one
/// lane per writer (`lanes` at most at once), so that an address seen twice is written in file
/// order: within a batch the later account's row replaces the earlier one's, across batches a lane
/// writes its batches one after the other. Each account counts when its batch's outcome is known;
/// an account whose row was replaced shares the outcome of the row that replaced it. Returns when
/// every lane has ended: at the end of the file, or after a stop (what waits is dropped) or an
/// error, once the batches under way have ended.
boost::asio::awaitable<void> write_batches(WriteContext& context, const BatchWrite& write_batch, std::size_t lanes,
                                           std::size_t batch_size);

}  // namespace ds::backfill::pipeline
