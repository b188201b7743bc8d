#pragma once

#include <cstddef>

#include <boost/asio/awaitable.hpp>

#include "backfill/pipeline/write_context.hpp"

namespace ds::backfill::pipeline {

/// Writes the spill file's rows in batches of at most `batch_size` rows and at most `batch_bytes`
/// (OwnedRow::held_bytes; a larger row goes alone), gathered by address into one lane per writer
/// (`lanes` at most at once), so that an address seen twice is written in file order: within a
/// batch the later account's row replaces the earlier one's (unless the batch would grow past
/// `batch_bytes`: then it starts the next batch), across batches a lane writes its batches one
/// after the other. The rows held by every lane, waiting or being written, stay within the
/// context's WriteBudget (kBatchWriteCopies times their bytes). Each account counts when its
/// batch's outcome is known; an account whose row was replaced shares the outcome of the row that
/// replaced it. Returns when every lane has ended: at the end of the file, or after a stop (what
/// waits is dropped) or an error, once the batches under way have ended.
boost::asio::awaitable<void> write_batches(WriteContext& context, const BatchWrite& write_batch, std::size_t lanes,
                                           std::size_t batch_size, std::size_t batch_bytes = kBatchBytes);

}  // namespace ds::backfill::pipeline
