// Feeds arbitrary text as the "error" member of a reply, as the transport reads it, and builds the
// client's error from it (rpc_error_from_error_object and the records it reads: the
// node-unhealthy data, a simulated transaction's result, transaction and instruction errors).
// The first input byte picks the chunk size (1 to 17 bytes). Checks:
//   - the member read in chunks is the member read whole;
//   - when the text alone is one JSON value, the member is what a parse of it gives (a key given
//     twice keeps its last value in both);
// Members are compared as same_json does: a long number may be a unit in the last place apart when
// it arrives in pieces, and "0e333" reads as NaN.
//   - the error's display, which reaches the user's terminal, holds nothing that printable()
//     would still escape, line by line;
//   - a transaction error read from a preflight failure reads back the same from its wire form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <spdlog/sinks/null_sink.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "common/logging.hpp"
#include "common/text.hpp"
#include "rpc/errors/rpc_error.hpp"
#include "rpc/errors/transaction_error.hpp"
#include "rpc/http/reply_reader.hpp"
#include "rpc/json/value_reader.hpp"
#include "support/same_json.hpp"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

// Takes whatever result a reply has: only its error member is read here.
class AnyResult final : public ds::rpc::ResultReader {
 public:
  ds::rpc::json::Status on_event(const ds::rpc::json::Event& e, std::string& error) override {
    return skip_.on_event(e, error);
  }

 private:
  ds::rpc::json::SkipValue skip_;
};

constexpr std::string_view kBefore = R"({"jsonrpc":"2.0","error":)";
constexpr std::string_view kAfter = R"(,"id":1})";

// The reply's "error" member read in chunks of `chunk` bytes; nullopt when the reply does not
// read or has no such member.
std::optional<boost::json::value> error_member(std::string_view body, std::size_t chunk) {
  AnyResult result;
  ds::rpc::ReplyParser parser(result);
  bool ok = true;
  for (std::size_t at = 0; ok && at < body.size(); at += chunk) ok = parser.write(body.substr(at, chunk)).has_value();
  if (!ok || !parser.finish()) return std::nullopt;
  return parser.reply().error_member();
}

// True when no line of `text` holds a character that printable() escapes.
bool shows_safely(std::string_view text) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    if (ds::printable(line, std::string_view::npos) != line) return false;
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return true;
}

void check_records(const ds::rpc::RpcError& error) {
  const auto* response = std::get_if<ds::rpc::RpcError::RpcResponseError>(&error.value);
  if (!response) return;
  const auto* failure =
      std::get_if<ds::rpc::RpcResponseErrorData::SendTransactionPreflightFailure>(&response->data.value);
  if (!failure || !failure->result.err) return;
  const auto again = ds::rpc::read_transaction_error(ds::rpc::to_json(*failure->result.err));
  check(again && *again == *failure->result.err);
  (void)ds::rpc::to_string(*failure->result.err);
  (void)ds::rpc::debug_string(*failure->result.err);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The reading of a preflight failure logs why its data did not read: let that line be made.
  ds::log::LogSettings settings{ds::log::LogFilter::parse("palvex_rpc_client::http_sender=debug"), false,
                                std::make_shared<spdlog::sinks::null_sink_mt>()};
  if (!ds::log::install_logging(std::move(settings))) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t chunk = 1 + data[0] % 17;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string body;
  body.reserve(kBefore.size() + text.size() + kAfter.size());
  body.append(kBefore).append(text).append(kAfter);

  const auto whole = error_member(body, body.size());
  const auto split = error_member(body, chunk);
  check(split.has_value() == whole.has_value());
  if (whole) check(ds::testing::same_json(*split, *whole));

  // One level less than the reply's limit: the member sits one level deep in the reply.
  auto options = ds::rpc::json::reader_parse_options();
  options.max_depth -= 1;
  boost::json::error_code ec;
  const auto parsed = boost::json::parse(text, ec, {}, options);
  // (Far below the size of a value the reply keeps: 32 bytes counted per value or key.)
  if (!ec && text.size() * 40 <= ds::rpc::json::kMaxKeptValueBytes) {
    check(whole && ds::testing::same_json(*whole, parsed));
  }

  if (!whole || !whole->is_object()) return 0;
  const auto error = ds::rpc::rpc_error_from_error_object(whole->get_object());
  check(shows_safely(ds::rpc::to_string(error)));
  (void)ds::rpc::debug_string(error);
  check_records(error);
  return 0;
}
