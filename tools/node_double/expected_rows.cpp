/*
 * Turns generated accounts into the rows expected after a fetch and streams them to a file. Each
 * call of add may first ask FetchedStates which state of the account the fetch leaves, then drops
 * accounts without a ledger record and appends one binary tuple. create writes the header and
 * close the trailer, so the file is complete only after close has succeeded.
 */
#include "node_double/expected_rows.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json/serialize.hpp>

#include "db/mint_account_row.hpp"
#include "node_double/account_pages.hpp"
#include "token/ledger_token_metadata.hpp"

namespace ds::tools {

FetchedStates::FetchedStates(const GeneratorConfig& accounts, FetchPlan plan)
    : accounts_(accounts),
      plan_(plan),
      repeated_(plan.page_size > 0 ? repeated_accounts(accounts.accounts, plan.page_size, plan.repeat_every_pages)
                                   : std::vector<std::uint64_t>{}) {}

const GeneratedAccount* FetchedStates::final_state(const GeneratedAccount& account) {
  const GeneratedAccount* state = &account;
  // The search relies on repeated_accounts returning its indexes in ascending order.
  if (std::binary_search(repeated_.begin(), repeated_.end(), account.index)) {
    // The buffer is reused for every later state, which is why the returned pointer lasts only
    // until the next call. A record is generated only if the first state came with one.
    generate_account_into(accounts_, account.index, later_, account.expected.has_value(), AccountState::Later);
    state = &later_;
  }
  // The test comes after the choice of state: a repeated account first written too early still
  // counts when its later write slot reaches the limit.
  if (state->write_slot < plan_.changed_since_slot) return nullptr;
  stats_.add(*state);
  return state;
}

Result<ExpectedRowsWriter> ExpectedRowsWriter::create(const std::filesystem::path& path,
                                                      const GeneratorConfig& accounts, FetchPlan plan) {
  auto writer = create(path);
  if (writer) writer->states_.emplace(accounts, plan);
  return writer;
}

Result<ExpectedRowsWriter> ExpectedRowsWriter::create(const std::filesystem::path& path) {
  ExpectedRowsWriter writer;
  writer.path_ = path;
  writer.file_.reset(std::fopen(path.c_str(), "wb"));
  if (!writer.file_) return fail(fmt::format("cannot open {} for writing", path.string()));
  if (auto written = writer.put(db::kCopyBinaryHeader); !written) return tl::unexpected(std::move(written).error());
  return writer;
}

Result<void> ExpectedRowsWriter::add(const GeneratedAccount& seen) {
  const GeneratedAccount* state = states_ ? states_->final_state(seen) : &seen;
  if (state == nullptr || !state->expected) return {};
  const GeneratedAccount& account = *state;
  auto document = ledger::to_json(*account.expected);
  if (!document) return tl::unexpected(std::move(document).error().context("cannot build an expected document"));
  const std::string text = boost::json::serialize(*document);
  const std::int16_t version = account.data.size() >= 8 ? account.data[2] : 0;

  const auto address = account.address.to_base58();
  row_.clear();
  db::append_copy_tuple(row_, db::MintAccountRow{address.view(), version, account.data, text});
  ++rows_;
  return put(row_);
}

Result<void> ExpectedRowsWriter::close() {
  // A second close finds no file and succeeds without writing another trailer.
  if (!file_) return {};
  if (auto written = put(db::kCopyBinaryTrailer); !written) return written;
  // fclose flushes what stdio still buffers, so a full disk may show up only here. release gives
  // up ownership first, so the handle is not closed twice.
  if (std::fclose(file_.release()) != 0) return fail(fmt::format("cannot write {}", path_.string()));
  return {};
}

Result<void> ExpectedRowsWriter::put(std::string_view bytes) {
  if (std::fwrite(bytes.data(), 1, bytes.size(), file_.get()) != bytes.size()) {
    return fail(fmt::format("cannot write {}", path_.string()));
  }
  return {};
}

}  // namespace ds::tools
