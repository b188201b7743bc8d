/*
 * Sends JSON-RPC calls through one transport and turns the replies into values, account lists or
 * pages. The program-accounts calls fill an unset commitment, send the parameters with a reader
 * attached, and ask that reader for its outcome once the transport has succeeded. Failure can thus
 * come from two places: the transport, whose error is stamped with the request here, or the
 * reader, whose message becomes a parse error. Accounts either collect in the reader or go to a
 * consumer while the reply is still arriving.
 */
#include "rpc/rpc_client.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>
#include <boost/json/array.hpp>

#include "rpc/http/http_sender.hpp"

namespace ds::rpc {
namespace asio = boost::asio;

namespace {

// Hands the "result" events of a reply to `Reader` (the program-accounts reader, or the page
// reader), which reads them as they arrive.
template <class Reader>
class StreamedResult final : public ResultReader {
 public:
  // Events and lane calls pass through unchanged, so all parsing state stays in the reader and can
  // be asked for after the send.
  json::Status on_event(const json::Event& event, std::string& error) override {
    return reader_.on_event(event, error);
  }
  json::EventReader* lane() override { return reader_.lane(); }
  json::Status lane_ended(json::Status lane_answer, std::string& error) override {
    return reader_.lane_ended(lane_answer, error);
  }
  [[nodiscard]] bool stopped() const override { return reader_.stopped(); }
  Reader& reader() { return reader_; }

 private:
  Reader reader_;
};
using OptionalContextResult = StreamedResult<OptionalContextReader>;
using PageResult = StreamedResult<ProgramAccountsPageReader>;

// Wraps the message as an RPC-kind error, so a reply that arrived but did not decode stays
// distinct from a transport failure.
ClientError parse_error(RpcRequest request, std::string expected) {
  return ClientError(request, ErrorKind::rpc_error(RpcError{RpcError::ParseError{std::move(expected)}}));
}

// A result whose consumer stopped the read, as the transport reports one stopped mid-reply.
ClientError stopped_error(RpcRequest request) {
  return ClientError(request, ErrorKind::http(std::string(json::kStoppedByTaker), HttpFailure::Stopped));
}

}  // namespace

// The observers and the rate limit are set while the sender is still held as an HttpSender; after
// the return the client sees it only as an RpcSender.
Result<RpcClient> RpcClient::create(std::string url, TransportOptions options) {
  auto sender = HttpSender::new_with_timeout(std::move(url), options.timeout);
  if (!sender) return tl::unexpected(std::move(sender.error()));
  (*sender)->observe_downloads(options.downloaded);
  (*sender)->observe_retries(std::move(options.on_retry));
  (*sender)->limit_rate(options.requests_per_second);
  return RpcClient(std::move(*sender), CommitmentConfig::finalized());
}

asio::awaitable<Expected<boost::json::value, ClientError>> RpcClient::send(RpcRequest request,
                                                                           boost::json::value params) {
  if (!params.is_array() && !params.is_null()) {
    std::fputs("assertion failed: params.is_array() || params.is_null()\n", stderr);
    std::abort();
  }
  auto result = co_await sender_->send(request, std::move(params));
  // The request is stamped on here, so callers can tell which call failed whatever the sender
  // filled in.
  if (!result) result.error().set_request(request);
  co_return result;
}

boost::json::value RpcClient::program_accounts_params(const chain::Pubkey& program_id,
                                                      RpcProgramAccountsConfig config) const {
  // `config` is a by-value copy, so filling in the default leaves the caller's object as it was. A
  // commitment that is already set wins.
  if (!config.account_config.commitment) config.account_config.commitment = default_commitment_;
  boost::json::array params;
  params.emplace_back(program_id.to_base58().view());
  params.emplace_back(to_json(config));
  return params;
}

boost::json::value RpcClient::program_accounts_page_params(const chain::Pubkey& program_id,
                                                           RpcProgramAccountsV2Config config) const {
  // A reference into the nested config, so the assignment below reaches the object that is
  // serialized.
  auto& commitment = config.config.account_config.commitment;
  if (!commitment) commitment = default_commitment_;
  boost::json::array params;
  params.emplace_back(program_id.to_base58().view());
  params.emplace_back(to_json(config));
  return params;
}

// An awaitable starts only when awaited and `program_id` is held by reference, so the key and this
// client must outlive the call.
asio::awaitable<Expected<ProgramAccountsPage, ClientError>> RpcClient::get_program_accounts_page(
    const chain::Pubkey& program_id, RpcProgramAccountsV2Config config, KeyedAccountConsumer consumer) {
  constexpr RpcRequest request(RpcMethod::GetProgramAccountsV2);
  if (config.limit < kMinPageSize || config.limit > kMaxPageSize) {
    co_return tl::unexpected(
        ClientError(request, ErrorKind::custom(fmt::format("page size {} is not between {} and {}", config.limit,
                                                           kMinPageSize, kMaxPageSize))));
  }
  PageResult result;
  // The consumer must be in place before the send, because accounts are decoded during it.
  result.reader().stream_to(std::move(consumer));
  auto sent =
      co_await sender_->send_streaming(request, program_accounts_page_params(program_id, std::move(config)), result);
  if (!sent) {
    sent.error().set_request(request);
    co_return tl::unexpected(std::move(sent.error()));
  }
  auto& reader = result.reader();
  // The accounts have already gone to the consumer; the result is taken only to learn whether
  // reading succeeded.
  if (auto rest = reader.take_result(); !rest) co_return tl::unexpected(parse_error(request, rest.error().message()));
  ProgramAccountsPage page;
  if (reader.had_context()) page.slot = reader.context().slot();
  page.next_pagination_key = reader.pagination_key();
  co_return page;
}

asio::awaitable<Expected<std::vector<KeyedAccount>, ClientError>> RpcClient::get_program_accounts_with_config(
    const chain::Pubkey& program_id, RpcProgramAccountsConfig config) {
  OptionalContextResult result;
  // A failure from this helper already names the request, so it is passed on as it is.
  auto sent = co_await send_program_accounts(program_id, std::move(config), result);
  if (!sent) co_return tl::unexpected(std::move(sent.error()));
  auto pairs = result.reader().take_result();
  if (!pairs) co_return tl::unexpected(parse_error(RpcMethod::GetProgramAccounts, pairs.error().message()));
  co_return std::move(*pairs);
}

asio::awaitable<Expected<std::optional<std::uint64_t>, ClientError>> RpcClient::get_program_accounts_streaming(
    const chain::Pubkey& program_id, RpcProgramAccountsConfig config, KeyedAccountConsumer consumer) {
  OptionalContextResult result;
  result.reader().stream_to(std::move(consumer));
  auto sent = co_await send_program_accounts(program_id, std::move(config), result);
  if (!sent) co_return tl::unexpected(std::move(sent.error()));
  auto& reader = result.reader();
  auto rest = reader.take_result();
  // A stopped read also leaves no result, so this test must come before the parse error or a
  // deliberate stop would be reported as a malformed reply.
  if (!rest && reader.stopped()) co_return tl::unexpected(stopped_error(RpcMethod::GetProgramAccounts));
  if (!rest) co_return tl::unexpected(parse_error(RpcMethod::GetProgramAccounts, rest.error().message()));
  std::optional<std::uint64_t> slot;
  if (reader.had_context()) slot = reader.context().slot();
  co_return slot;
}

// Shared by the collecting and the streaming call. `result` is borrowed and filled during the
// send, so it must live until this completes; both callers keep it in their own coroutine frame.
asio::awaitable<Expected<void, ClientError>> RpcClient::send_program_accounts(const chain::Pubkey& program_id,
                                                                              RpcProgramAccountsConfig config,
                                                                              ResultReader& result) {
  constexpr RpcRequest request(RpcMethod::GetProgramAccounts);
  auto sent = co_await sender_->send_streaming(request, program_accounts_params(program_id, std::move(config)), result);
  if (!sent) sent.error().set_request(request);
  co_return sent;
}

Expected<std::vector<KeyedAccount>, ClientError> parse_keyed_accounts(std::vector<RpcKeyedAccount> accounts,
                                                                      RpcRequest request) {
  std::vector<KeyedAccount> out;
  // Each input gives at most one output, so the vector never reallocates in the loop.
  out.reserve(accounts.size());
  for (auto& keyed : accounts) {
    const auto pubkey = chain::Pubkey::from_str(keyed.pubkey);
    // One bad entry fails the whole call: if the third of five has a bad key, the two pairs
    // already decoded are dropped with `out`.
    if (!pubkey) return tl::unexpected(parse_error(request, std::string(kPubkeyFailure)));
    auto account = decode_account(keyed.account);
    if (!account) return tl::unexpected(parse_error(request, std::string(kAccountFailure)));
    out.emplace_back(*pubkey, std::move(*account));
    keyed = RpcKeyedAccount{};  // free its text while the output grows
  }
  return out;
}

}  // namespace ds::rpc
