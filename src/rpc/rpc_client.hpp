#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <tl/expected.hpp>

#include "chain/pubkey.hpp"
#include "common/error.hpp"
#include "rpc/accounts/program_accounts_page_reader.hpp"
#include "rpc/accounts/program_accounts_reader.hpp"
#include "rpc/accounts/ui_account.hpp"
#include "rpc/errors/client_error.hpp"
#include "rpc/http/http_sender.hpp"
#include "rpc/http/rpc_sender.hpp"
#include "rpc/request/rpc_program_accounts_config.hpp"

namespace ds::rpc {

/// A keyed account as the node writes it: the address text and the account object.
struct RpcKeyedAccount {
  std::string pubkey;
  UiAccount account;
};

/// What one page of a paged program-accounts query says besides its accounts.
struct ProgramAccountsPage {
  /// The context slot, when the page came in the context form (withContext: true).
  std::optional<std::uint64_t> slot;
  /// The cursor to ask the next page with; nothing when this page is the last. A page with few
  /// or no accounts is not the last for that: the node's filters drop accounts within pages.
  std::optional<std::string> next_pagination_key;
};

/// The time limit of each attempt of a call unless one is given.
inline constexpr std::chrono::milliseconds kRequestTimeout{30'000};

/// How the client's transport is set up besides its URL.
struct TransportOptions {
  /// The time limit of each attempt.
  std::chrono::milliseconds timeout = kRequestTimeout;
  /// When given, adds up the bytes the replies bring (HttpSender::observe_downloads).
  std::atomic<std::uint64_t>* downloaded = nullptr;
  /// When given, sees each further attempt the transport makes after a 429 (HttpSender::observe_retries).
  RetryObserver on_retry{};
  /// At most this many attempts start within any second (HttpSender::limit_rate); 0: no limit.
  std::uint32_t requests_per_second = 0;
};

/// The node client: one transport and a default commitment.
class RpcClient {
 public:
  /// The client of `url`: an HttpSender set up as `options` say, default commitment finalized.
  /// Fails as HttpSender::new_with_timeout does.
  [[nodiscard]] static Result<RpcClient> create(std::string url, TransportOptions options = {});

  RpcClient(std::unique_ptr<RpcSender> sender, CommitmentConfig default_commitment)
      : sender_(std::move(sender)), default_commitment_(default_commitment) {}

  /// One call with `params`, which must be a JSON array or null (anything else stops the process:
  /// it is a programming error). Yields the "result" member; every error names `request`.
  boost::asio::awaitable<Expected<boost::json::value, ClientError>> send(RpcRequest request, boost::json::value params);

  /// Every account owned by `program_id`, in the node's order. The reply is read as it arrives.
  /// An unset commitment in `config` becomes the client's default.
  boost::asio::awaitable<Expected<std::vector<KeyedAccount>, ClientError>> get_program_accounts_with_config(
      const chain::Pubkey& program_id, RpcProgramAccountsConfig config);

  /// As get_program_accounts_with_config, but hands each account to `consumer` as soon as it is
  /// decoded, while the reply is still arriving, so the reply is never held whole. Yields the
  /// reply's context slot when it came in the context form. On error the accounts already handed
  /// over belong to a failed reply and must be dropped.
  boost::asio::awaitable<Expected<std::optional<std::uint64_t>, ClientError>> get_program_accounts_streaming(
      const chain::Pubkey& program_id, RpcProgramAccountsConfig config, KeyedAccountConsumer consumer);

  /// One page of the accounts owned by `program_id` (getProgramAccountsV2): `config.limit`
  /// accounts at most, from `config.pagination_key` on (from the start when unset), handed to
  /// `consumer` as they are decoded, as get_program_accounts_streaming does; the accounts of a
  /// failed page must be dropped. An unset commitment becomes the client's default. A limit
  /// outside kMinPageSize..kMaxPageSize fails before anything is sent. A node without the method
  /// fails so that is_method_not_found() (errors/failure_class.hpp) tells.
  boost::asio::awaitable<Expected<ProgramAccountsPage, ClientError>> get_program_accounts_page(
      const chain::Pubkey& program_id, RpcProgramAccountsV2Config config, KeyedAccountConsumer consumer);

  /// The parameters get_program_accounts_with_config sends: [program id text, config object].
  [[nodiscard]] boost::json::value program_accounts_params(const chain::Pubkey& program_id,
                                                           RpcProgramAccountsConfig config) const;
  /// The parameters get_program_accounts_page sends: [program id text, config object].
  [[nodiscard]] boost::json::value program_accounts_page_params(const chain::Pubkey& program_id,
                                                                RpcProgramAccountsV2Config config) const;

  [[nodiscard]] const RpcSender& sender() const noexcept { return *sender_; }
  [[nodiscard]] CommitmentConfig commitment() const noexcept { return default_commitment_; }

 private:
  boost::asio::awaitable<Expected<void, ClientError>> send_program_accounts(const chain::Pubkey& program_id,
                                                                            RpcProgramAccountsConfig config,
                                                                            ResultReader& result);

  std::unique_ptr<RpcSender> sender_;
  CommitmentConfig default_commitment_;
};

/// Turns keyed accounts (taken over) into (Pubkey, Account) pairs in order. The first pubkey that
/// is not a 32-byte base58 key, or account whose data or owner does not decode, fails with a
/// ParseError naming it as the streaming reader does (kPubkeyFailure, kAccountFailure) and `request`.
[[nodiscard]] Expected<std::vector<KeyedAccount>, ClientError> parse_keyed_accounts(
    std::vector<RpcKeyedAccount> accounts, RpcRequest request);

}  // namespace ds::rpc
