#include "node_double/expected_rows.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json/serialize.hpp>

#include "node_double/account_pages.hpp"
#include "token/ledger_token_metadata.hpp"

namespace ds::tools {
namespace {

// The binary COPY signature, then flags and the header extension's length, both 0.
constexpr std::string_view kHeader{"PGCOPY\n\377\r\n\0\0\0\0\0\0\0\0\0", 19};
constexpr std::string_view kTrailer{"\377\377", 2};  // a field count of -1
constexpr std::uint8_t kJsonbFormat = 1;

void put_be(std::string& out, std::uint64_t value, int width) {
  for (int shift = (width - 1) * 8; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xFF);
}

void put_field(std::string& out, std::string_view bytes) {
  put_be(out, bytes.size(), 4);
  out += bytes;
}

}  // namespace

FetchedStates::FetchedStates(const GeneratorConfig& accounts, FetchPlan plan)
    : accounts_(accounts),
      plan_(plan),
      repeated_(plan.page_size > 0 ? repeated_accounts(accounts.accounts, plan.page_size, plan.repeat_every_pages)
                                   : std::vector<std::uint64_t>{}) {}

const GeneratedAccount* FetchedStates::final_state(const GeneratedAccount& account) {
  const GeneratedAccount* state = &account;
  if (std::binary_search(repeated_.begin(), repeated_.end(), account.index)) {
    generate_account_into(accounts_, account.index, later_, account.expected.has_value(), AccountState::Later);
    state = &later_;
  }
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
  if (auto written = writer.put(kHeader); !written) return tl::unexpected(std::move(written).error());
  return writer;
}

Result<void> ExpectedRowsWriter::add(const GeneratedAccount& seen) {
  const GeneratedAccount* state = states_ ? states_->final_state(seen) : &seen;
  if (state == nullptr || !state->expected) return {};
  const GeneratedAccount& account = *state;
  auto document = ledger::to_json(*account.expected);
  if (!document) return tl::unexpected(std::move(document).error().context("cannot build an expected document"));
  const std::string text = boost::json::serialize(*document);
  const std::uint8_t version = account.data.size() >= 8 ? account.data[2] : 0;

  row_.clear();
  put_be(row_, 4, 2);
  put_field(row_, account.address.to_base58().view());
  put_be(row_, 2, 4);
  put_be(row_, version, 2);
  put_field(row_, std::string_view(reinterpret_cast<const char*>(account.data.data()), account.data.size()));
  put_be(row_, text.size() + 1, 4);
  row_ += static_cast<char>(kJsonbFormat);
  row_ += text;
  ++rows_;
  return put(row_);
}

Result<void> ExpectedRowsWriter::close() {
  if (!file_) return {};
  if (auto written = put(kTrailer); !written) return written;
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
