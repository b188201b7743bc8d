// Feeds arbitrary reply bodies, split into chunks at arbitrary places, through the reply parser
// and the program-accounts reader: no crash, no leak, and the same verdict however it is split.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "rpc/accounts/program_accounts_reader.hpp"
#include "rpc/http/reply_reader.hpp"

namespace {

class Result final : public ds::rpc::ResultReader {
 public:
  ds::rpc::json::Status on_event(const ds::rpc::json::Event& e, std::string& error) override {
    return reader.on_event(e, error);
  }
  ds::rpc::OptionalContextReader reader;
};

struct Verdict {
  bool valid = false;
  bool has_error_member = false;
  bool result_refused = false;
  std::size_t accounts = 0;
  friend bool operator==(const Verdict&, const Verdict&) = default;
};

Verdict read(std::string_view body, std::size_t chunk) {
  Result result;
  std::size_t streamed = 0;
  result.reader.stream_to([&](ds::rpc::KeyedAccount&&) { ++streamed; });
  ds::rpc::ReplyParser parser(result);
  bool ok = true;
  for (std::size_t at = 0; ok && at < body.size(); at += chunk) ok = parser.write(body.substr(at, chunk)).has_value();
  Verdict v;
  v.valid = ok && parser.finish().has_value();
  if (!v.valid) return v;
  v.has_error_member = parser.reply().error_member().has_value();
  v.result_refused = parser.reply().result_error().has_value();
  if (!v.has_error_member && !v.result_refused) {
    auto taken = result.reader.take_result();
    v.accounts = taken ? streamed + taken->size() : 0;
  }
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t chunk = 1 + data[0] % 17;
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  const Verdict whole = read(body, body.size() + 1);
  const Verdict split = read(body, chunk);
  if (!(whole == split)) std::abort();
  return 0;
}
