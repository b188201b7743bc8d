#include "db/pg_connection.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <libpq-fe.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/c_handle.hpp"
#include "common/logging.hpp"
#include "common/text.hpp"

namespace ds::db {
namespace asio = boost::asio;
namespace {

using WaitType = asio::posix::descriptor_base::wait_type;

// libpq's text when the server answers the TLS request with "no"; the program runs in the C
// locale, so libpq's messages are not translated.
constexpr std::string_view kTlsDeclined = "server does not support SSL, but SSL was required";
constexpr std::size_t kMaxParams = 16;
constexpr char kEmptyValue[] = "";
// read_only_sql_transaction: a write sent to a session that cannot take one.
constexpr std::string_view kReadOnlyTransaction = "25006";

using ResultPtr = std::unique_ptr<PGresult, CDeleter<&PQclear>>;

std::string describe_result_error(const PGresult* result) {
  const char* severity = PQresultErrorField(result, PG_DIAG_SEVERITY);
  const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
  if (primary == nullptr) {
    auto text = one_line(PQresultErrorMessage(result));
    return text.empty() ? std::string(PQresStatus(PQresultStatus(result))) : text;
  }
  auto text = fmt::format("{}: {}", severity != nullptr ? severity : "ERROR", primary);
  if (const char* detail = PQresultErrorField(result, PG_DIAG_MESSAGE_DETAIL)) {
    text += fmt::format(" DETAIL: {}", detail);
  }
  return one_line(text);
}

Error interrupted(const boost::system::error_code& ec) {
  return Error(fmt::format("waiting for the server was interrupted: {}", ec.message()));
}

// libpq enforces connect_timeout only in its own blocking connect loop; an asynchronous connect
// has to do it. Same reading as libpq: whole seconds, 0 or less for none, at least 2.
std::optional<std::chrono::seconds> connect_timeout(const ConnectionSettings::Options& options) {
  for (const auto& [keyword, value] : options) {
    if (keyword != "connect_timeout") continue;
    int seconds = 0;
    const auto* end = value.data() + value.size();
    const auto [ptr, ec] = std::from_chars(value.data(), end, seconds);
    if (ec != std::errc{} || ptr != end || seconds <= 0) return std::nullopt;
    return std::chrono::seconds(std::max(seconds, 2));
  }
  return std::nullopt;
}

const char* or_empty(const char* text) { return text != nullptr ? text : ""; }

const char* severity_of(const PGresult* result) {
  const char* severity = PQresultErrorField(result, PG_DIAG_SEVERITY);
  return severity != nullptr ? severity : "ERROR";
}

// A statement's parameters as libpq takes them: every value in binary form.
struct BinaryParams {
  std::array<Oid, kMaxParams> types{};
  std::array<const char*, kMaxParams> values{};
  std::array<int, kMaxParams> lengths{};
  std::array<int, kMaxParams> formats{};
  int count = 0;
  std::size_t message_bytes = 0;  // of the statement's text and values

  static Result<BinaryParams> of(const char* sql, std::span<const PgParam> params) {
    if (params.size() > kMaxParams) return fail("too many statement parameters");
    BinaryParams binary;
    binary.count = static_cast<int>(params.size());
    binary.message_bytes = std::strlen(sql);
    for (std::size_t i = 0; i < params.size(); ++i) {
      const auto bytes = params[i].bytes;
      if (bytes.size() > static_cast<std::size_t>(INT_MAX)) return fail("statement parameter too large");
      binary.message_bytes += bytes.size();
      binary.types[i] = params[i].type_oid;
      // A null pointer is SQL NULL; an empty value needs a real one.
      binary.values[i] = params[i].null ? nullptr : bytes.empty() ? kEmptyValue : bytes.data();
      binary.lengths[i] = static_cast<int>(bytes.size());
      binary.formats[i] = 1;
    }
    return binary;
  }
};

}  // namespace

struct PgConnection::StallWatch {
  std::mutex mutex;
  int fd = -1;                   // the connection's duplicate of the socket, while it is open
  std::uint64_t generation = 0;  // counts the armings, so a late handler of an earlier one does nothing
  bool armed = false;            // a statement waits for its answer
  bool fired = false;            // the socket was shut for want of an answer
};

void PgConnection::PgConnDeleter::operator()(pg_conn* conn) const noexcept { PQfinish(conn); }
void PgConnection::PgCancelDeleter::operator()(pg_cancel* cancel) const noexcept { PQfreeCancel(cancel); }

PgConnection::PgConnection(asio::any_io_executor executor, const ConnectionSettings& settings)
    : settings_(settings), socket_(std::move(executor)) {}

PgConnection::~PgConnection() {
  if (stall_watch_) {
    std::lock_guard lock(stall_watch_->mutex);
    stall_watch_->fd = -1;
    stall_watch_->armed = false;
  }
  boost::system::error_code ignored;
  socket_.close(ignored);  // our duplicate only; libpq closes its own socket in PQfinish
  conn_.reset();
}

asio::awaitable<Result<std::unique_ptr<PgConnection>>> PgConnection::open(asio::any_io_executor executor,
                                                                          const ConnectionSettings& settings,
                                                                          bool server_declines_tls) {
  bool ignored = false;
  if (server_declines_tls && settings.tls_plan() == TlsPlan::Preferred) {
    co_return co_await connect(std::move(executor), settings, settings.plain_options(), ignored);
  }
  bool tls_declined = false;
  auto first = co_await connect(executor, settings, settings.options(), tls_declined);
  if (first || settings.tls_plan() != TlsPlan::Preferred || !tls_declined) co_return first;
  co_return co_await connect(std::move(executor), settings, settings.plain_options(), ignored);
}

asio::awaitable<Result<std::unique_ptr<PgConnection>>> PgConnection::connect(asio::any_io_executor executor,
                                                                             const ConnectionSettings& settings,
                                                                             const ConnectionSettings::Options& options,
                                                                             bool& tls_declined) {
  std::vector<const char*> keywords;
  std::vector<const char*> values;
  keywords.reserve(options.size() + 1);
  values.reserve(options.size() + 1);
  for (const auto& [keyword, value] : options) {
    keywords.push_back(keyword.c_str());
    values.push_back(value.c_str());
  }
  keywords.push_back(nullptr);
  values.push_back(nullptr);

  std::unique_ptr<PgConnection> connection(new PgConnection(std::move(executor), settings));
  connection->conn_.reset(PQconnectStartParams(keywords.data(), values.data(), 0));
  PGconn* conn = connection->conn_.get();
  if (conn == nullptr) co_return fail("out of memory while starting a connection");
  PQsetNoticeReceiver(conn, &PgConnection::on_notice, connection.get());
  if (PQstatus(conn) == CONNECTION_BAD) co_return fail(connection->error_text());

  // The time limit, like libpq's, runs per server address and starts again with the next one.
  const auto timeout = connect_timeout(options);
  std::optional<asio::steady_timer> deadline;
  std::string timed_address;

  // libpq may close its socket and open another one (next address, next host, retry) inside any
  // PQconnectPoll call, so the socket is looked up again before every wait.
  PostgresPollingStatusType polling = PGRES_POLLING_WRITING;
  for (;;) {
    if (auto watched = connection->watch_socket(); !watched) co_return tl::unexpected(std::move(watched.error()));
    const auto wait = polling == PGRES_POLLING_READING ? WaitType::wait_read : WaitType::wait_write;
    boost::system::error_code ec;
    if (timeout) {
      using namespace asio::experimental::awaitable_operators;
      const auto address =
          fmt::format("{}\n{}\n{}", or_empty(PQhost(conn)), or_empty(PQhostaddr(conn)), or_empty(PQport(conn)));
      if (!deadline) deadline.emplace(connection->socket_.get_executor());
      if (address != timed_address) {
        timed_address = address;
        deadline->expires_after(*timeout);
      }
      auto first = co_await (connection->socket_.async_wait(wait, asio::as_tuple(asio::use_awaitable)) ||
                             deadline->async_wait(asio::as_tuple(asio::use_awaitable)));
      if (first.index() == 1) {
        co_return fail(connection->settings_.redact(
            fmt::format("connection to server at \"{}\" ({}), port {} failed: timeout expired", or_empty(PQhost(conn)),
                        or_empty(PQhostaddr(conn)), or_empty(PQport(conn)))));
      }
      ec = std::get<0>(std::get<0>(first));
    } else {
      std::tie(ec) = co_await connection->socket_.async_wait(wait, asio::as_tuple(asio::use_awaitable));
    }
    if (ec) co_return tl::unexpected(interrupted(ec));
    polling = PQconnectPoll(conn);
    if (polling == PGRES_POLLING_OK) break;
    if (polling == PGRES_POLLING_FAILED) {
      tls_declined = std::string_view(PQerrorMessage(conn)).find(kTlsDeclined) != std::string_view::npos;
      co_return fail(connection->error_text());
    }
  }
  if (auto watched = connection->watch_socket(); !watched) co_return tl::unexpected(std::move(watched.error()));
  if (PQsetnonblocking(conn, 1) != 0) co_return fail(connection->error_text());
  co_return connection;
}

Result<void> PgConnection::watch_socket() {
  if (stall_watch_) {
    std::lock_guard lock(stall_watch_->mutex);
    stall_watch_->fd = -1;
  }
  boost::system::error_code ec;
  socket_.close(ec);
  const int fd = PQsocket(conn_.get());
  if (fd < 0) return fail(error_text());
  // A private duplicate: Asio deregisters by descriptor number, and libpq may close its own
  // descriptor at any time, after which the number can belong to some other file.
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return fail(fmt::format("cannot watch the connection's socket: {}", std::strerror(errno)));
  socket_.assign(copy, ec);
  if (ec) {
    ::close(copy);
    return fail(fmt::format("cannot watch the connection's socket: {}", ec.message()));
  }
  if (stall_watch_) {
    std::lock_guard lock(stall_watch_->mutex);
    stall_watch_->fd = copy;
  }
  return {};
}

void PgConnection::set_stall_limit(std::chrono::milliseconds limit) {
  stall_limit_ = limit;
  if (limit.count() <= 0 || stall_watch_) return;
  stall_watch_ = std::make_shared<StallWatch>();
  {
    std::lock_guard lock(stall_watch_->mutex);
    stall_watch_->fd = socket_.is_open() ? socket_.native_handle() : -1;
  }
  stall_timer_.emplace(socket_.get_executor());
  cancel_.reset(PQgetCancel(conn_.get()));
}

// The handler may run on another thread than the statement's coroutine, so it only shuts the
// socket (which wakes the coroutine's wait) and leaves the rest to the coroutine.
void PgConnection::arm_stall_timer() {
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(stall_watch_->mutex);
    generation = ++stall_watch_->generation;
    stall_watch_->armed = true;
  }
  stall_timer_->expires_after(stall_limit_);
  stall_timer_->async_wait([watch = stall_watch_, generation](const boost::system::error_code& ec) {
    if (ec) return;
    std::lock_guard lock(watch->mutex);
    if (!watch->armed || watch->generation != generation || watch->fd < 0) return;
    ::shutdown(watch->fd, SHUT_RDWR);
    watch->fired = true;
  });
}

// Whether the stall timer shut the socket: then that, not what libpq makes of the shut socket, is
// why the connection ended.
void PgConnection::note_if_stalled() {
  if (!stall_watch_ || closing_reason_) return;
  std::lock_guard lock(stall_watch_->mutex);
  if (!stall_watch_->fired) return;
  closing_reason_ = fmt::format("no answer from the server in {:g} s; the connection was given up",
                                std::chrono::duration<double>(stall_limit_).count());
}

void PgConnection::give_up_stalled() {
  stalled_ = true;
  note_if_stalled();
  note_if_closed();
  // The cancel request opens a connection of its own and blocks; over a dead path it may wait
  // long, so it goes on a thread of its own, which nothing waits for.
  if (pg_cancel* cancel = cancel_.release()) {
    try {
      std::thread([cancel] {
        std::array<char, 256> ignored{};
        (void)PQcancel(cancel, ignored.data(), static_cast<int>(ignored.size()));
        PQfreeCancel(cancel);
      }).detach();
    } catch (const std::exception&) {
      PQfreeCancel(cancel);
    }
  }
}

template <class Read>
asio::awaitable<Result<void>> PgConnection::stall_guarded(Read read) {
  struct UnderStatement {
    bool& flag;
    explicit UnderStatement(bool& under) : flag(under) { flag = true; }
    UnderStatement(const UnderStatement&) = delete;
    UnderStatement& operator=(const UnderStatement&) = delete;
    ~UnderStatement() { flag = false; }
  } under_statement{under_statement_};
  if (!stall_watch_ || stall_limit_.count() <= 0) co_return co_await read();
  // Disarms on every way out, an abandoned statement included.
  struct Disarm {
    PgConnection& connection;
    bool fired = false;
    void now() {
      {
        std::lock_guard lock(connection.stall_watch_->mutex);
        connection.stall_watch_->armed = false;
        fired = connection.stall_watch_->fired;
      }
      connection.stall_timer_->cancel();
    }
    ~Disarm() { now(); }
  } disarm{*this};
  arm_stall_timer();
  auto answered = co_await read();
  disarm.now();
  if (disarm.fired) {
    give_up_stalled();
    if (!answered) answered = fail(*closing_reason_);
  }
  co_return answered;
}

asio::awaitable<Result<void>> PgConnection::execute(const char* sql, std::span<const PgParam> params) {
  auto binary = BinaryParams::of(sql, params);
  if (!binary) co_return tl::unexpected(std::move(binary.error()));
  forget_last_answer();
  if (binary->message_bytes > kLargestKeptMessageBytes) holds_large_buffer_ = true;
  if (PQsendQueryParams(conn_.get(), sql, binary->count, binary->types.data(), binary->values.data(),
                        binary->lengths.data(), binary->formats.data(), 1) == 0) {
    co_return fail(sent_nothing());
  }
  co_return co_await finish_command();
}

bool PgConnection::enter_pipeline() { return PQenterPipelineMode(conn_.get()) == 1; }
bool PgConnection::exit_pipeline() { return PQexitPipelineMode(conn_.get()) == 1; }
bool PgConnection::in_pipeline() const { return PQpipelineStatus(conn_.get()) != PQ_PIPELINE_OFF; }

Result<void> PgConnection::queue_statement(const char* sql, std::span<const PgParam> params, const char* prepared) {
  auto binary = BinaryParams::of(sql, params);
  if (!binary) return tl::unexpected(std::move(binary.error()));
  // The statements of a flight wait in libpq's buffer together.
  queued_bytes_ += binary->message_bytes;
  if (queued_bytes_ > kLargestKeptMessageBytes) holds_large_buffer_ = true;
  PGconn* conn = conn_.get();
  const int queued = prepared != nullptr
                         ? PQsendQueryPrepared(conn, prepared, binary->count, binary->values.data(),
                                               binary->lengths.data(), binary->formats.data(), 1)
                         : PQsendQueryParams(conn, sql, binary->count, binary->types.data(), binary->values.data(),
                                             binary->lengths.data(), binary->formats.data(), 1);
  if (queued == 0 || PQpipelineSync(conn) == 0) return fail(sent_nothing());
  return {};
}

Result<void> PgConnection::queue_prepare(const char* name, const char* sql,
                                         std::span<const std::uint32_t> param_types) {
  if (param_types.size() > kMaxParams) return fail("too many statement parameters");
  std::array<Oid, kMaxParams> types{};
  std::copy(param_types.begin(), param_types.end(), types.begin());
  PGconn* conn = conn_.get();
  if (PQsendPrepare(conn, name, sql, static_cast<int>(param_types.size()), types.data()) == 0 ||
      PQpipelineSync(conn) == 0) {
    return fail(sent_nothing());
  }
  return {};
}

asio::awaitable<Result<void>> PgConnection::read_pipeline(std::span<PipelineAnswer> answers) {
  forget_last_answer();
  for (auto& answer : answers) answer = PipelineAnswer{};
  queued_bytes_ = 0;
  co_return co_await stall_guarded([this, answers] { return read_pipeline_answers(answers); });
}

bool PgConnection::transaction_idle() const { return PQtransactionStatus(conn_.get()) == PQTRANS_IDLE; }

bool PgConnection::prepared(std::string_view name) const {
  return std::find(prepared_.begin(), prepared_.end(), name) != prepared_.end();
}

asio::awaitable<Result<void>> PgConnection::read_pipeline_answers(std::span<PipelineAnswer> answers) {
  PGconn* conn = conn_.get();
  if (auto flushed = co_await flush_output(); !flushed) co_return flushed;
  std::size_t at = 0;
  while (at < answers.size()) {
    while (PQisBusy(conn) != 0) {
      auto [ec] = co_await socket_.async_wait(WaitType::wait_read, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return tl::unexpected(interrupted(ec));
      if (PQconsumeInput(conn) == 0) co_return fail(sent_nothing());
      if (stall_watch_ && stall_limit_.count() > 0 && PQisBusy(conn) != 0) arm_stall_timer();
    }
    ResultPtr result(PQgetResult(conn));
    // Between one statement's results and its sync point.
    if (!result) continue;
    auto& answer = answers[at];
    const auto status = PQresultStatus(result.get());
    if (status == PGRES_PIPELINE_SYNC) {
      if (answer.kind == PipelineAnswer::Kind::Unanswered) answer.kind = PipelineAnswer::Kind::Done;
      ++at;
    } else if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) {
      answer.rows = parse_unsigned_decimal(PQcmdTuples(result.get())).value_or(0);
    } else if (answer.kind != PipelineAnswer::Kind::Refused) {
      // An error, or (which a sync point per statement rules out) a statement skipped because an
      // earlier one of its transaction failed.
      answer.kind = PipelineAnswer::Kind::Refused;
      if (status == PGRES_PIPELINE_ABORTED) {
        answer.error = Error("the statement was not run: an earlier one of its transaction failed");
      } else {
        answer.error = failure_of(result.get());
        answer.sqlstate = last_failure_.sqlstate;
        // A server that ends the session says why in the answer to the statement under way; what
        // libpq says once the connection has closed is only that it closed.
        const std::string_view severity = or_empty(PQresultErrorField(result.get(), PG_DIAG_SEVERITY_NONLOCALIZED));
        if ((severity == "FATAL" || severity == "PANIC") && !closing_reason_) closing_reason_ = answer.error.message();
      }
      // A server that ends the session answers the statement under way so, then closes.
      note_if_closed();
      if (is_closed()) co_return tl::unexpected(answer.error);
    }
  }
  note_if_closed();
  co_return Result<void>{};
}

asio::awaitable<Result<void>> PgConnection::flush_output() {
  // Waiting for write readiness alone is enough here: libpq reads whatever the server sent
  // whenever it cannot write, and the server sends nothing but short messages before Sync.
  for (;;) {
    const int flushed = PQflush(conn_.get());
    if (flushed == 0) co_return Result<void>{};
    if (flushed < 0) co_return fail(sent_nothing());
    auto [ec] = co_await socket_.async_wait(WaitType::wait_write, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return tl::unexpected(interrupted(ec));
  }
}

Error PgConnection::failure_of(const pg_result* result) {
  const char* sqlstate = PQresultErrorField(result, PG_DIAG_SQLSTATE);
  const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
  last_failure_.sqlstate = sqlstate != nullptr ? sqlstate : "";
  if (last_failure_.sqlstate == kReadOnlyTransaction) unfit_for_writes_ = true;
  last_failure_.primary = primary != nullptr ? settings_.redact(one_line(primary)) : "";
  // Rows that fail for one cause share the server's primary words and SQLSTATE; the details
  // (a key, a value) differ from row to row.
  auto gist =
      last_failure_.primary.empty() ? std::string() : fmt::format("{}: {}", severity_of(result), last_failure_.primary);
  return Error(settings_.redact(describe_result_error(result))).with_gist(std::move(gist), last_failure_.sqlstate);
}

asio::awaitable<Result<void>> PgConnection::execute_script(const char* script) {
  forget_last_answer();
  if (PQsendQuery(conn_.get(), script) == 0) co_return fail(sent_nothing());
  co_return co_await finish_command();
}

void PgConnection::forget_last_answer() {
  last_failure_ = {};
  commit_undone_ = false;
  last_rows_affected_ = 0;
  last_rows_.columns_ = 0;
  last_rows_.values_.clear();
}

const std::optional<std::string>& PgConnection::last_first_value() const noexcept {
  static const std::optional<std::string> kNone;
  return last_rows_.empty() ? kNone : last_rows_.at(0, 0);
}

asio::awaitable<Result<void>> PgConnection::prepare(const char* sql, std::span<const std::uint32_t> param_types) {
  if (param_types.size() > kMaxParams) co_return fail("too many statement parameters");
  std::array<Oid, kMaxParams> types{};
  std::copy(param_types.begin(), param_types.end(), types.begin());
  last_failure_ = {};
  commit_undone_ = false;
  if (PQsendPrepare(conn_.get(), "", sql, static_cast<int>(param_types.size()), types.data()) == 0) {
    co_return fail(sent_nothing());
  }
  if (auto prepared = co_await finish_command(); !prepared) co_return prepared;
  // The description is the server's own view of the parameters; a statement it accepted with
  // other types than the ones given would take the values in a form they were not written for.
  if (PQsendDescribePrepared(conn_.get(), "") == 0) co_return fail(sent_nothing());
  std::vector<std::uint32_t> described;
  if (auto done = co_await finish_command(&described); !done) co_return done;
  if (!std::equal(described.begin(), described.end(), param_types.begin(), param_types.end())) {
    co_return fail(
        fmt::format("the server describes the statement with {} parameters of other types", described.size()));
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> PgConnection::commit_open_transaction() {
  PGconn* conn = conn_.get();
  const auto status = PQtransactionStatus(conn);
  if (status == PQTRANS_IDLE) co_return Result<void>{};
  if (status != PQTRANS_INTRANS && status != PQTRANS_INERROR) {
    note_if_closed();
    co_return fail(is_closed() ? error_text() : "the session's transaction status is unknown");
  }
  const auto rows = last_rows_affected_;
  auto answered_rows = std::move(last_rows_);
  last_failure_ = {};
  last_command_tag_.clear();
  commit_undone_ = false;
  if (PQsendQueryParams(conn, "COMMIT", 0, nullptr, nullptr, nullptr, nullptr, 1) == 0) {
    co_return fail(sent_nothing());
  }
  auto committed = co_await finish_command();
  last_rows_affected_ = rows;
  last_rows_ = std::move(answered_rows);
  if (!committed) co_return committed;
  if (last_command_tag_ != "COMMIT" || PQtransactionStatus(conn) != PQTRANS_IDLE) {
    commit_undone_ = true;
    unfit_for_writes_ = true;
    co_return fail(fmt::format("the session was left inside a transaction, which {}",
                               last_command_tag_ == "COMMIT" ? "COMMIT did not end" : "the server rolled back"));
  }
  co_return Result<void>{};
}

std::string PgConnection::sent_nothing() {
  // The statement could not be sent: its connection ended under it.
  under_statement_ = true;
  note_if_closed();
  under_statement_ = false;
  return error_text();
}

asio::awaitable<Result<void>> PgConnection::copy_in(const char* sql, std::span<const char> data) {
  forget_last_answer();
  // As a simple query, as psql sends it: a pooler (pgpool-II) may not follow a COPY sent in the
  // extended protocol's steps.
  if (PQsendQuery(conn_.get(), sql) == 0) co_return fail(sent_nothing());
  if (auto started = co_await finish_command(nullptr, true); !started) co_return started;
  if (auto put = co_await put_copy_data(data); !put) co_return put;
  co_return co_await finish_command();
}

asio::awaitable<Result<void>> PgConnection::put_copy_data(std::span<const char> data) {
  constexpr std::size_t kPiece = 64 * 1024;
  PGconn* conn = conn_.get();
  const auto writable = [this]() -> asio::awaitable<Result<void>> {
    auto [ec] = co_await socket_.async_wait(WaitType::wait_write, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return tl::unexpected(interrupted(ec));
    co_return Result<void>{};
  };
  for (std::size_t at = 0; at < data.size();) {
    const std::size_t piece = std::min(kPiece, data.size() - at);
    const int queued = PQputCopyData(conn, data.data() + at, static_cast<int>(piece));
    if (queued < 0) co_return fail(sent_nothing());
    if (queued > 0) at += piece;
    // What libpq holds goes out before the next piece joins it.
    for (int flushed = PQflush(conn); flushed != 0; flushed = PQflush(conn)) {
      if (flushed < 0) co_return fail(sent_nothing());
      if (auto ready = co_await writable(); !ready) co_return ready;
    }
  }
  for (;;) {
    const int ended = PQputCopyEnd(conn, nullptr);
    if (ended < 0) co_return fail(sent_nothing());
    if (ended > 0) co_return Result<void>{};
    if (auto ready = co_await writable(); !ready) co_return ready;
  }
}

asio::awaitable<Result<void>> PgConnection::finish_command(std::vector<std::uint32_t>* described_params,
                                                           bool until_copy_in) {
  co_return co_await stall_guarded(
      [this, described_params, until_copy_in] { return read_answer(described_params, until_copy_in); });
}

// With `until_copy_in`, reads up to the server's readiness to take the data of a COPY .. FROM STDIN
// (or to its refusal, read to the end).
asio::awaitable<Result<void>> PgConnection::read_answer(std::vector<std::uint32_t>* described_params,
                                                        bool until_copy_in) {
  PGconn* conn = conn_.get();
  if (auto flushed = co_await flush_output(); !flushed) co_return flushed;

  std::optional<Error> failure;
  for (;;) {
    while (PQisBusy(conn) != 0) {
      auto [ec] = co_await socket_.async_wait(WaitType::wait_read, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return tl::unexpected(interrupted(ec));
      if (PQconsumeInput(conn) == 0) co_return fail(sent_nothing());
      // Part of the answer came: the time limit starts again.
      if (stall_watch_ && stall_limit_.count() > 0 && PQisBusy(conn) != 0) arm_stall_timer();
    }
    ResultPtr result(PQgetResult(conn));
    if (!result) break;
    const auto status = PQresultStatus(result.get());
    if (status == PGRES_COPY_IN && until_copy_in && !failure) co_return Result<void>{};
    if (!failure && (status == PGRES_FATAL_ERROR || status == PGRES_NONFATAL_ERROR || status == PGRES_BAD_RESPONSE)) {
      failure.emplace(failure_of(result.get()));
    } else if (!failure && described_params != nullptr && status == PGRES_COMMAND_OK) {
      for (int i = 0; i < PQnparams(result.get()); ++i) described_params->push_back(PQparamtype(result.get(), i));
    } else if (!failure && (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK)) {
      last_command_tag_ = PQcmdStatus(result.get());
      last_rows_affected_ = parse_unsigned_decimal(PQcmdTuples(result.get())).value_or(0);
      keep_rows(result.get());
    }
  }
  note_if_closed();
  if (failure) co_return tl::unexpected(std::move(*failure));
  if (until_copy_in) co_return fail("the server did not start the copy");
  co_return Result<void>{};
}

// The rows of a script's later statements replace those of the earlier ones.
void PgConnection::keep_rows(const PGresult* result) {
  const int rows = PQntuples(result);
  const int columns = PQnfields(result);
  last_rows_.values_.clear();
  last_rows_.columns_ = 0;
  if (rows == 0 || columns == 0) return;
  last_rows_.columns_ = static_cast<std::size_t>(columns);
  last_rows_.values_.reserve(static_cast<std::size_t>(rows) * last_rows_.columns_);
  for (int row = 0; row < rows; ++row) {
    for (int column = 0; column < columns; ++column) {
      if (PQgetisnull(result, row, column) != 0) {
        last_rows_.values_.emplace_back();
      } else {
        last_rows_.values_.emplace_back(std::in_place, PQgetvalue(result, row, column),
                                        static_cast<std::size_t>(PQgetlength(result, row, column)));
      }
    }
  }
}

bool means_lost(std::string_view sqlstate) {
  // Class 08 is a connection exception; 57P01-57P03 are the server ending or refusing sessions
  // (shutdown, crash, starting up); 25006 is a session that takes no writes (a standby, a primary
  // being demoted). Either way the statement met a server that cannot take it now.
  return sqlstate.starts_with("08") || sqlstate == "57P01" || sqlstate == "57P02" || sqlstate == "57P03" ||
         sqlstate == kReadOnlyTransaction;
}

bool PgConnection::lost_in_last_command() const {
  return is_closed() || commit_undone_ || means_lost(last_failure_.sqlstate);
}

bool PgConnection::check_open() {
  PGconn* conn = conn_.get();
  // A few rounds: a terminated server process sends its FATAL message and then closes, which
  // arrive as two separate reads.
  for (int round = 0; round < 8 && PQstatus(conn) == CONNECTION_OK; ++round) {
    pollfd waiting{PQsocket(conn), POLLIN, 0};
    if (::poll(&waiting, 1, 0) <= 0) break;
    if (PQconsumeInput(conn) == 0) break;
    (void)PQisBusy(conn);  // parses what came: notices go to on_notice
  }
  note_if_closed();
  return !is_closed();
}

bool PgConnection::is_reusable() const {
  return !is_closed() && !unfit_for_writes_ && PQtransactionStatus(conn_.get()) == PQTRANS_IDLE;
}

// A server process announces its end with a FATAL message and then closes; whichever of the two
// has arrived is enough.
bool PgConnection::is_closed() const { return closing_reason_.has_value() || PQstatus(conn_.get()) == CONNECTION_BAD; }

bool PgConnection::tls_in_use() const { return PQsslInUse(conn_.get()) != 0; }

int PgConnection::backend_pid() const { return PQbackendPID(conn_.get()); }

std::string PgConnection::error_text() const {
  if (!conn_) return "no connection";
  auto text = settings_.redact(one_line(PQerrorMessage(conn_.get())));
  return text.empty() ? std::string("unknown connection error") : text;
}

void PgConnection::note_if_closed() {
  note_if_stalled();
  if (closed_logged_ || !conn_ || !is_closed()) return;
  closed_logged_ = true;
  const auto reason = closing_reason_ ? *closing_reason_ : error_text();
  if (end_listener_) {
    end_listener_(reason, under_statement_);
  } else {
    log::logger(kPoolLogTarget)->warn("Connection error: {}", reason);
  }
}

void PgConnection::on_notice(void* self_pointer, const pg_result* result) {
  try {
    auto* self = static_cast<PgConnection*>(self_pointer);
    const char* severity_code = PQresultErrorField(result, PG_DIAG_SEVERITY_NONLOCALIZED);
    const char* severity = PQresultErrorField(result, PG_DIAG_SEVERITY);
    const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
    auto text = primary != nullptr ? fmt::format("{}: {}", severity != nullptr ? severity : "NOTICE", primary)
                                   : std::string(PQresultErrorMessage(result));
    text = self->settings_.redact(one_line(text));
    const std::string_view code = severity_code != nullptr ? severity_code : "";
    // An idle connection's FATAL arrives as a notice just before the server closes it; it is the
    // reason reported when the end is noticed.
    if (code == "FATAL" || code == "PANIC") {
      self->closing_reason_ = std::move(text);
      return;
    }
    auto logger = log::logger(kPoolLogTarget);
    if (code == "WARNING") {
      logger->warn("{}", text);
    } else {
      logger->info("{}", text);
    }
  } catch (...) {
    // A C callback must not throw; a notice that cannot be logged is dropped.
  }
}

}  // namespace ds::db
