// Feeds arbitrary reply bodies through the reply parser and the program-accounts reader, as the
// client reads a getProgramAccounts reply, and checks that the path does not change the outcome:
//   - the reference: the body whole, every event through the result reader;
//   - the client's path: the body in chunks of 1 to 17 bytes (from the first input byte), the
//     accounts list's events through the lane the reader lends out (ResultReader::lane), as
//     rpc_client.cpp wires it.
// Both give the same verdict, the same error member and refusal, and the same accounts in the
// same order, streamed or kept. (Chunks without the lane are not read a third time: no reply
// takes that path, and a third parse per input costs a third of the runs.)
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "rpc/accounts/program_accounts_reader.hpp"
#include "rpc/http/reply_reader.hpp"
#include "support/same_json.hpp"

namespace {

// The program-accounts reader behind the transport's interface; with `lane`, it lends out its
// accounts list as the client's does.
class Result final : public ds::rpc::ResultReader {
 public:
  explicit Result(bool lane) : lane_(lane) {}
  ds::rpc::json::Status on_event(const ds::rpc::json::Event& e, std::string& error) override {
    return reader.on_event(e, error);
  }
  ds::rpc::json::EventReader* lane() override { return lane_ ? reader.lane() : nullptr; }
  ds::rpc::json::Status lane_ended(ds::rpc::json::Status lane_answer, std::string& error) override {
    return reader.lane_ended(lane_answer, error);
  }
  ds::rpc::OptionalContextReader reader;

 private:
  bool lane_;
};

struct Verdict {
  bool valid = false;
  std::optional<boost::json::value> error_member;
  std::optional<std::string> result_error;
  std::optional<std::string> content_error;
  std::vector<ds::rpc::KeyedAccount> accounts;
  // The error members as same_json compares them: a long number may be a unit in the last place
  // apart when it arrives in pieces, and "0e333" reads as NaN.
  friend bool operator==(const Verdict& a, const Verdict& b) {
    if (a.error_member.has_value() != b.error_member.has_value()) return false;
    if (a.error_member && !ds::testing::same_json(*a.error_member, *b.error_member)) return false;
    return a.valid == b.valid && a.result_error == b.result_error && a.content_error == b.content_error &&
           a.accounts == b.accounts;
  }
};

Verdict read(std::string_view body, std::size_t chunk, bool lane) {
  Result result(lane);
  Verdict v;
  // Streamed accounts count only once the reply has read whole, as in the client.
  std::vector<ds::rpc::KeyedAccount> streamed;
  result.reader.stream_to([&](ds::rpc::KeyedAccount&& account) {
    streamed.push_back(std::move(account));
    return true;
  });
  ds::rpc::ReplyParser parser(result);
  bool ok = true;
  for (std::size_t at = 0; ok && at < body.size(); at += chunk) ok = parser.write(body.substr(at, chunk)).has_value();
  v.valid = ok && parser.finish().has_value();
  if (!v.valid) return v;
  if (const auto& member = parser.reply().error_member()) v.error_member = *member;
  v.result_error = parser.reply().result_error();
  if (v.error_member || v.result_error) return v;
  auto taken = result.reader.take_result();
  if (!taken) {
    v.content_error = taken.error().message();
    return v;
  }
  v.accounts = std::move(streamed);
  for (auto& account : *taken) v.accounts.push_back(std::move(account));
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t chunk = 1 + data[0] % 17;
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  const Verdict whole = read(body, body.size() + 1, /*lane=*/false);
  if (!(read(body, chunk, /*lane=*/true) == whole)) std::abort();
  return 0;
}
