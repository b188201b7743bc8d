// Feeds arbitrary text to the reader of one page of a paged program-accounts query and checks that
// every way the client may read it agrees:
//   - read as it arrives (two chunks cut at a position taken from the first input byte, the
//     accounts list lent out as the transport lends it, each account handed to a consumer) and
//     read whole into the reader's own list give the same verdict, accounts, cursor and slot;
//   - whenever the text reads, the parsed in-memory value reads the same;
//   - a cursor that is accepted is one that can be sent back: 1 to kMaxPaginationKey bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/parse.hpp>

#include "rpc/accounts/program_accounts_page_reader.hpp"
#include "rpc/json/sax_handler.hpp"
#include "support/streamed_read.hpp"

namespace {

using ds::rpc::KeyedAccount;
using ds::rpc::ProgramAccountsPageReader;

void check(bool condition) {
  if (!condition) std::abort();
}

// What reading one page gives: whether its shape was taken, then the accounts or the message
// naming what did not decode, the cursor and the context slot.
struct Outcome {
  bool shape_ok = false;
  std::optional<std::string> content_error;
  std::vector<KeyedAccount> accounts;
  std::optional<std::string> cursor;
  std::optional<std::uint64_t> slot;
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

Outcome outcome_of(bool shape_ok, ProgramAccountsPageReader& reader, std::vector<KeyedAccount> streamed) {
  Outcome outcome;
  outcome.shape_ok = shape_ok;
  if (!shape_ok) return outcome;
  auto taken = reader.take_result();
  if (!taken) {
    outcome.content_error = taken.error().message();
    return outcome;
  }
  check(taken->empty() || streamed.empty());
  outcome.accounts = taken->empty() ? std::move(streamed) : std::move(*taken);
  outcome.cursor = reader.pagination_key();
  if (reader.had_context()) outcome.slot = reader.context().slot();
  return outcome;
}

Outcome read_streamed(std::string_view text, std::size_t cut) {
  std::vector<KeyedAccount> streamed;
  ProgramAccountsPageReader reader;
  reader.stream_to([&](KeyedAccount&& keyed) {
    streamed.push_back(std::move(keyed));
    return true;
  });
  ds::testing::LaneDriver driver(reader);
  boost::json::basic_parser<ds::rpc::json::SaxHandler<ds::testing::LaneDriver<ProgramAccountsPageReader>>> parser(
      ds::rpc::json::reader_parse_options(), driver);
  const auto read = ds::testing::write_in_two_chunks(parser, text, cut);
  // A list is never the whole result: its end never ends the page.
  check(!driver.a_list_ended_the_result());
  return outcome_of(!read.ec && read.used == text.size() && parser.handler().done(), reader, std::move(streamed));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t cut_seed = data[0];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t cut = text.empty() ? 0 : cut_seed % (text.size() + 1);

  const Outcome streamed = read_streamed(text, cut);
  ProgramAccountsPageReader whole_reader;
  const Outcome whole = outcome_of(ds::rpc::json::read_text(text, whole_reader).has_value(), whole_reader, {});
  check(streamed == whole);
  if (!whole.shape_ok) return 0;
  if (whole.cursor) check(!whole.cursor->empty() && whole.cursor->size() <= ds::rpc::kMaxPaginationKey);

  boost::json::error_code dom_ec;
  const auto dom = boost::json::parse(text, dom_ec, {}, ds::rpc::json::reader_parse_options());
  check(!dom_ec);
  ProgramAccountsPageReader value_reader;
  check(outcome_of(ds::rpc::json::read_value(dom, value_reader).has_value(), value_reader, {}) == whole);
  return 0;
}
