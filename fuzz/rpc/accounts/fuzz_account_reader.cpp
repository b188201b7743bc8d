// Feeds arbitrary text to the incremental account reader, cut into two chunks at a position taken
// from the first input byte, and checks that every way of reading the same account agrees:
//   - the chunked reader and the whole-text reader give the same result;
//   - an account read from text reads the same from the parsed in-memory value;
//   - decoding straight from the reader's buffers equals decoding the UiAccount it produced;
//   - decoded base64 data encodes back to the very same text (the decoder is canonical);
//   - the getProgramAccounts result reader gives the same outcome chunked and whole, and from the
//     parsed in-memory value whenever the text reads;
//   - under small caps (strings and keys, decoded data, base58 text) a read gives what it gives
//     without them or fails, and it fails only where the text passes a cap.
// Strings and keys are measured on the text itself: a parsed value keeps one of the members that
// share a key, so it may hold fewer strings than the text that the streaming reader reads.
// Comparisons with a parsed value are made only where the text read whole (a key the reader knows
// given twice fails it, and the members it does not know are skipped whatever they hold).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parse.hpp>

#include "common/base64.hpp"
#include "rpc/accounts/program_accounts_reader.hpp"
#include "rpc/accounts/ui_account.hpp"
#include "rpc/accounts/ui_account_reader.hpp"
#include "rpc/json/sax_handler.hpp"
#include "support/streamed_read.hpp"

namespace {

using Parser = boost::json::basic_parser<ds::rpc::json::SaxHandler<ds::rpc::UiAccountReader>>;

void check(bool condition) {
  if (!condition) std::abort();
}

// Whether two accounts hold the same members, compared through their debug form, which spells out
// every member: a parsed account's JSON may hold a number that reads as NaN ("0e333" does), which
// is not equal to itself.
bool same(const ds::rpc::UiAccount& a, const ds::rpc::UiAccount& b) {
  return ds::rpc::debug_string(a) == ds::rpc::debug_string(b);
}

// What reading one getProgramAccounts result gives: whether the reader took its shape, then the
// pairs or the message naming what did not decode.
struct Outcome {
  bool shape_ok = false;
  std::optional<std::string> content_error;
  std::vector<ds::rpc::KeyedAccount> pairs;
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

Outcome outcome_of(bool shape_ok, ds::rpc::OptionalContextReader& reader) {
  Outcome outcome;
  outcome.shape_ok = shape_ok;
  if (!shape_ok) return outcome;
  auto taken = reader.take_result();
  if (taken) {
    outcome.pairs = std::move(*taken);
  } else {
    outcome.content_error = taken.error().message();
  }
  return outcome;
}

// Records the longest string or key of a text, every occurrence counted (members that share a
// key included), in bytes after unescaping.
class LongestString {
 public:
  static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();

  bool on_document_begin(boost::json::error_code&) { return true; }
  bool on_document_end(boost::json::error_code&) { return true; }
  bool on_object_begin(boost::json::error_code&) { return true; }
  bool on_object_end(std::size_t, boost::json::error_code&) { return true; }
  bool on_array_begin(boost::json::error_code&) { return true; }
  bool on_array_end(std::size_t, boost::json::error_code&) { return true; }
  bool on_key_part(boost::json::string_view, std::size_t, boost::json::error_code&) { return true; }
  bool on_key(boost::json::string_view, std::size_t n, boost::json::error_code&) { return seen(n); }
  bool on_string_part(boost::json::string_view, std::size_t, boost::json::error_code&) { return true; }
  bool on_string(boost::json::string_view, std::size_t n, boost::json::error_code&) { return seen(n); }
  bool on_number_part(boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_int64(std::int64_t, boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_uint64(std::uint64_t, boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_double(double, boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_bool(bool, boost::json::error_code&) { return true; }
  bool on_null(boost::json::error_code&) { return true; }
  bool on_comment_part(boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::json::error_code&) { return true; }

  std::size_t longest = 0;

 private:
  bool seen(std::size_t n) {
    longest = std::max(longest, n);
    return true;
  }
};

// The longest string or key of `text`, which must be valid JSON.
std::size_t longest_string_in_text(std::string_view text) {
  boost::json::basic_parser<LongestString> parser(ds::rpc::json::reader_parse_options());
  boost::json::error_code ec;
  parser.write_some(false, text.data(), text.size(), ec);
  check(!ec);
  return parser.handler().longest;
}

// The longest string or key that `value` still holds, in bytes after unescaping.
std::size_t longest_string(const boost::json::value& value) {
  std::size_t longest = 0;
  if (value.is_string()) return value.get_string().size();
  if (value.is_array()) {
    for (const auto& element : value.get_array()) longest = std::max(longest, longest_string(element));
  }
  if (value.is_object()) {
    for (const auto& member : value.get_object()) {
      longest = std::max({longest, member.key().size(), longest_string(member.value())});
    }
  }
  return longest;
}

// Caps far below the real ones, so that short inputs reach them.
constexpr std::size_t kSmallString = 40;
constexpr ds::rpc::AccountLimits kSmallLimits{.max_data = 24, .max_base58_text = 30};

void check_caps(std::string_view text, const boost::json::value& dom, const ds::rpc::UiAccount& ui) {
  ds::rpc::UiAccountReader capped;
  const bool capped_ok = ds::rpc::json::read_text<kSmallString>(text, capped).has_value();
  check(capped_ok == (longest_string_in_text(text) <= kSmallString));
  if (capped_ok) check(same(capped.ui_account(), ui));
  // The parsed value is measured by what it holds, which may be less than the text.
  ds::rpc::UiAccountReader from_value;
  const bool from_value_ok = ds::rpc::json::read_value(dom, from_value, kSmallString).has_value();
  check(from_value_ok == (longest_string(dom) <= kSmallString));
  if (from_value_ok) check(same(from_value.ui_account(), ui));

  const auto unlimited = ui.data.decode();
  const auto limited = ui.data.decode(kSmallLimits);
  if (limited) check(unlimited && *limited == *unlimited);
  if (!unlimited || unlimited->size() > kSmallLimits.max_data) {
    check(!limited);
    return;
  }
  const auto* binary = std::get_if<ds::rpc::UiAccountData::Binary>(&ui.data.value);
  const auto* legacy = std::get_if<ds::rpc::UiAccountData::LegacyBinary>(&ui.data.value);
  const bool base58 = legacy || binary->encoding == ds::rpc::UiAccountEncoding::Base58;
  const std::size_t text_size = legacy ? legacy->text.size() : binary->text.size();
  check(limited.has_value() == (!base58 || text_size <= kSmallLimits.max_base58_text));
}

void check_program_accounts(std::string_view text, std::size_t cut) {
  ds::rpc::OptionalContextReader reader;
  boost::json::basic_parser<ds::rpc::json::SaxHandler<ds::rpc::OptionalContextReader>> parser(
      ds::rpc::json::reader_parse_options(), reader);
  const auto read = ds::testing::write_in_two_chunks(parser, text, cut);
  const Outcome chunked = outcome_of(!read.ec && read.used == text.size() && parser.handler().done(), reader);

  ds::rpc::OptionalContextReader whole_reader;
  const Outcome whole = outcome_of(ds::rpc::json::read_text(text, whole_reader).has_value(), whole_reader);
  check(chunked == whole);
  if (!whole.shape_ok) return;

  boost::json::error_code dom_ec;
  const auto dom = boost::json::parse(text, dom_ec, {}, ds::rpc::json::reader_parse_options());
  check(!dom_ec);
  ds::rpc::OptionalContextReader value_reader;
  check(outcome_of(ds::rpc::json::read_value(dom, value_reader).has_value(), value_reader) == whole);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t cut_seed = data[0];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t cut = text.empty() ? 0 : cut_seed % (text.size() + 1);

  ds::rpc::UiAccountReader chunked;
  Parser parser(ds::rpc::json::reader_parse_options(), chunked);
  const auto read = ds::testing::write_in_two_chunks(parser, text, cut);
  const bool chunked_ok = !read.ec && read.used == text.size() && parser.handler().done();

  check_program_accounts(text, cut);

  const auto whole = ds::rpc::read_ui_account(text);
  check(whole.has_value() == chunked_ok);
  if (!whole) return 0;

  const auto ui = chunked.ui_account();
  check(same(ui, *whole));
  const auto direct = chunked.decode_account();
  const auto from_ui = ds::rpc::decode_account(ui);
  check(direct.has_value() == from_ui.has_value());
  if (direct) check(*direct == *from_ui);

  boost::json::error_code dom_ec;
  const auto dom = boost::json::parse(text, dom_ec, {}, ds::rpc::json::reader_parse_options());
  check(!dom_ec);
  const auto from_value = ds::rpc::read_ui_account(dom);
  check(from_value.has_value() && same(*from_value, ui));
  check_caps(text, dom, ui);

  if (const auto* binary = std::get_if<ds::rpc::UiAccountData::Binary>(&ui.data.value)) {
    if (binary->encoding == ds::rpc::UiAccountEncoding::Base64) {
      const auto bytes = ds::common::base64_decode(binary->text);
      if (bytes) check(ds::common::base64_encode(*bytes) == binary->text);
    }
  }
  return 0;
}
