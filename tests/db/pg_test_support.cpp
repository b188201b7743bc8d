/*
 * Supports database tests by starting PostgreSQL servers and poolers through shell scripts,
 * building and editing connection URLs, running setup SQL and capturing log output. Servers and
 * poolers each own a uniquely named temporary directory: a script fills it, the URL is read back
 * from a file inside it, and the destructor stops the process and deletes the directory. That URL
 * can be parsed, altered and turned back into text, then handed to an admin connection, which
 * reports failures as exceptions. Environment variables point to a server that is already running;
 * when they are unset, the lookups return empty strings.
 */
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include "common/logging.hpp"
#include "db/pg_test_support.hpp"

namespace ds::db::testing {
namespace {

// Unset and empty variables both come back as "", so callers only need to test for empty.
std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

std::string trim(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace

// Keeps only the URL-unreserved characters and writes every other byte as % and two hex digits, so
// "p@s s" becomes "p%40s%20s". The casts to unsigned char matter: a negative char is undefined
// input for isalnum and would not format as a two-digit byte.
std::string percent_encoded(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(c);
    } else {
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

// Uses the backslash escaping of libpq keyword/value connection strings, so it's becomes 'it\'s'.
// SQL literals normally double the quote instead, so this is not a substitute there.
std::string single_quoted(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "'";
}

// Looks for any four-character run of the given forms in the shown text and returns the first one
// found. With the form "s3cret" and the text "x=cret", the windows "s3cr" and "3cre" miss and
// "cret" is returned. Forms shorter than four characters have no window and never match.
std::optional<std::string> shown_part(std::string_view shown, const std::vector<std::string>& forms) {
  std::string text(shown);
  // Eight-asterisk masks are removed first so that a mask cannot itself count as a match.
  for (auto at = text.find("********"); at != std::string::npos; at = text.find("********")) text.erase(at, 8);
  for (const auto& form : forms) {
    // Written as i + 4 <= size because size - 4 would wrap around for short forms.
    for (std::size_t i = 0; i + 4 <= form.size(); ++i) {
      if (text.find(form.substr(i, 4)) != std::string::npos) return form.substr(i, 4);
    }
  }
  return std::nullopt;
}

std::string shipped_schema(const std::string& file) { return read_file(std::string(DS_SOURCE_DIR) + "/sql/" + file); }

// The added semicolon ends the first script's last statement even if that file lacks one; an extra
// empty statement does no harm.
std::string schema_with_runs() {
  return shipped_schema("mint_accounts.sql") + ";\n" + shipped_schema("backfill_mint_accounts_runs.sql");
}

// An explicit URL wins over the fixture directory's url file, and an empty result means neither is
// configured.
std::string database_url() {
  if (auto url = env("DS_TEST_DATABASE_URL"); !url.empty()) return url;
  if (auto dir = env("DS_TEST_PG_DIR"); !dir.empty()) return trim(read_file(dir + "/url"));
  return "";
}

std::string tls_cluster_dir() {
  auto dir = env("DS_TEST_PG_DIR");
  return dir.empty() ? "" : dir + "/tls-cluster";
}

std::string server_log_path() {
  auto dir = env("DS_TEST_PG_DIR");
  return dir.empty() ? "" : dir + "/server.log";
}

// Splits the URL without decoding anything, so percent escapes survive a round trip through str().
TestUrl TestUrl::parse(const std::string& url) {
  const std::string scheme = "postgresql://";
  if (url.rfind(scheme, 0) != 0) throw std::runtime_error("not a postgresql:// URL: " + url);
  TestUrl parsed;
  auto rest = url.substr(scheme.size());
  // The last '@' ends the user info and the path slash is searched from there, so
  // "u:a/b@c@host/db" gives the password "a/b@c" and the host "host".
  const auto at = rest.rfind('@');
  const auto slash = rest.find('/', at == std::string::npos ? 0 : at);
  auto userinfo = at == std::string::npos ? std::string() : rest.substr(0, at);
  auto hostport = rest.substr(at == std::string::npos ? 0 : at + 1, slash - (at == std::string::npos ? 0 : at + 1));
  auto path = slash == std::string::npos ? std::string() : rest.substr(slash + 1);
  if (const auto colon = userinfo.find(':'); colon != std::string::npos) {
    parsed.user = userinfo.substr(0, colon);
    parsed.password = userinfo.substr(colon + 1);
  } else {
    parsed.user = userinfo;
  }
  if (const auto colon = hostport.rfind(':'); colon != std::string::npos) {
    parsed.host = hostport.substr(0, colon);
    parsed.port = hostport.substr(colon + 1);
  } else {
    parsed.host = hostport;
  }
  const auto question = path.find('?');
  parsed.database = path.substr(0, question);
  if (question != std::string::npos) {
    auto query = path.substr(question + 1);
    std::size_t start = 0;
    // Using <= lets a trailing '&' lead to one last empty item, which is dropped like other empty
    // items: "a=1&&b=2&" yields "a=1" and "b=2".
    while (start <= query.size()) {
      const auto amp = query.find('&', start);
      auto item = query.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
      if (!item.empty()) parsed.query.push_back(item);
      if (amp == std::string::npos) break;
      start = amp + 1;
    }
  }
  return parsed;
}

// A password is written only when there is a user. Parts are joined as stored, so callers must
// already have percent-encoded any special characters.
std::string TestUrl::str() const {
  std::string out = "postgresql://";
  if (!user.empty()) {
    out += user;
    if (!password.empty()) out += ":" + password;
    out += "@";
  }
  out += host;
  if (!port.empty()) out += ":" + port;
  out += "/" + database;
  for (std::size_t i = 0; i < query.size(); ++i) out += (i == 0 ? "?" : "&") + query[i];
  return out;
}

TestUrl TestUrl::with_database(std::string name) const {
  auto copy = *this;
  copy.database = std::move(name);
  return copy;
}

TestUrl TestUrl::with(std::string key, std::string value) const {
  auto copy = *this;
  copy.query.push_back(key + "=" + value);
  return copy;
}

AdminConnection::AdminConnection(const std::string& url) : url_(url), conn_(PQconnectdb(url.c_str())) {
  if (PQstatus(conn_) != CONNECTION_OK) {
    // The message lives in the connection, so it is copied before PQfinish. The connection must be
    // closed here because a throwing constructor never reaches the destructor.
    std::string message = PQerrorMessage(conn_);
    PQfinish(conn_);
    throw std::runtime_error("admin connection failed: " + message);
  }
  // Drops server notices, such as the one DROP ... IF EXISTS raises for a missing object, which
  // would otherwise go to stderr.
  PQsetNoticeProcessor(
      conn_, [](void*, const char*) {}, nullptr);
}

AdminConnection::~AdminConnection() { PQfinish(conn_); }

void AdminConnection::exec(const std::string& sql) {
  PGresult* result = PQexec(conn_, sql.c_str());
  const auto status = PQresultStatus(result);
  std::string message = PQresultErrorMessage(result);
  PQclear(result);
  // Statements that return rows are accepted too; their rows are discarded.
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    throw std::runtime_error("admin statement failed: " + message + " in: " + sql);
  }
}

std::vector<std::vector<std::optional<std::string>>> AdminConnection::rows(const std::string& sql) {
  PGresult* result = PQexec(conn_, sql.c_str());
  if (PQresultStatus(result) != PGRES_TUPLES_OK) {
    std::string message = PQresultErrorMessage(result);
    PQclear(result);
    throw std::runtime_error("admin query failed: " + message + " in: " + sql);
  }
  std::vector<std::vector<std::optional<std::string>>> out;
  for (int row = 0; row < PQntuples(result); ++row) {
    auto& values = out.emplace_back();
    for (int column = 0; column < PQnfields(result); ++column) {
      if (PQgetisnull(result, row, column) != 0) {
        values.emplace_back(std::nullopt);
      } else {
        // The explicit length keeps the value exactly as libpq reports it, and an empty string
        // stays distinct from NULL, which is stored as nullopt.
        values.emplace_back(
            std::string(PQgetvalue(result, row, column), static_cast<std::size_t>(PQgetlength(result, row, column))));
      }
    }
  }
  PQclear(result);
  return out;
}

// No rows and a NULL first value both give nullopt.
std::optional<std::string> AdminConnection::scalar(const std::string& sql) {
  auto all = rows(sql);
  if (all.empty() || all.front().empty()) return std::nullopt;
  return all.front().front();
}

void AdminConnection::create_database(const std::string& name, const std::optional<std::string>& table_sql) {
  // Dropping and creating are sent separately because neither may run in a transaction block, and
  // several statements in one PQexec share an implicit transaction. FORCE ends sessions still
  // using the old database. The name is inserted unquoted, so it must be a plain identifier.
  exec(fmt::format("DROP DATABASE IF EXISTS {} WITH (FORCE)", name));
  exec(fmt::format("CREATE DATABASE {}", name));
  // A PostgreSQL session cannot switch databases, so the tables are created over a second,
  // short-lived connection.
  AdminConnection inside(TestUrl::parse(url_).with_database(name).str());
  inside.exec(table_sql ? *table_sql : shipped_schema("mint_accounts.sql"));
}

PrivateCluster::PrivateCluster() : dir_(::testing::TempDir() + unique_name("cluster")) {
  run("start");
  url_ = trim(read_file(dir_ + "/url"));
  if (url_.empty()) throw std::runtime_error("the private server did not start in " + dir_);
}

PrivateCluster::PrivateCluster(StandbyOf standby) : dir_(::testing::TempDir() + unique_name("standby")) {
  run("standby '" + standby.primary.dir() + "'");
  url_ = trim(read_file(dir_ + "/url"));
  if (url_.empty()) throw std::runtime_error("the standby did not start in " + dir_);
}

void PrivateCluster::promote() { run("promote"); }
void PrivateCluster::demote() { run("demote"); }
std::string PrivateCluster::port() const { return trim(read_file(dir_ + "/port")); }

PrivateCluster::~PrivateCluster() {
  // An exception leaving a destructor would terminate the test process, so failures are swallowed.
  // If stopping fails, the directory is left in place.
  try {
    run("stop");
    std::filesystem::remove_all(dir_);
  } catch (...) {
  }
}

std::string PrivateCluster::log() const { return read_file(dir_ + "/server.log"); }
void PrivateCluster::halt() { run("halt"); }
void PrivateCluster::resume() { run("resume"); }
void PrivateCluster::restart() { run("restart"); }

void PrivateCluster::configure(const std::vector<std::string>& settings) {
  {
    // ALTER SYSTEM cannot run in a transaction block, so each setting is its own call. The inner
    // scope closes this session before the restart, which makes the settings take effect,
    // including those read only at server start.
    AdminConnection admin(url_);
    for (const auto& setting : settings) admin.exec("ALTER SYSTEM SET " + setting);
  }
  restart();
}

void PrivateCluster::run(const std::string& command) {
  std::string environment;
  // Only "start" gets a template cluster, and only if the fixture directory has one; otherwise the
  // script runs without PG_TEMPLATE.
  if (const char* fixture = std::getenv("DS_TEST_PG_DIR"); command == "start" && fixture && *fixture) {
    const std::string templ = std::string(fixture) + "/template-cluster";
    if (std::filesystem::is_directory(templ)) environment = fmt::format("PG_TEMPLATE='{}' ", templ);
  }
  // The command's first word, then the directory, then the rest (a standby's primary).
  const auto space = command.find(' ');
  const auto verb = command.substr(0, space);
  const auto rest = space == std::string::npos ? std::string() : command.substr(space);
  const auto line =
      fmt::format("{}'{}/scripts/pg-cluster' {} '{}'{} >/dev/null", environment, DS_SOURCE_DIR, verb, dir_, rest);
  if (std::system(line.c_str()) != 0) throw std::runtime_error("pg-cluster " + command + " failed for " + dir_);
}

Pooler::Pooler(Kind kind, const PrivateCluster& server, const std::vector<std::string>& settings)
    : dir_(::testing::TempDir() + unique_name("pooler")) {
  std::string line = fmt::format("'{}/scripts/pg-pooler' start {} '{}' '{}'", DS_SOURCE_DIR,
                                 kind == Kind::Pgbouncer ? "pgbouncer" : "pgpool", dir_, server.dir());
  // Each setting becomes one quoted shell argument, so spaces are fine but single quotes are not.
  for (const auto& setting : settings) line += fmt::format(" '{}'", setting);
  line += " >/dev/null";
  if (std::system(line.c_str()) != 0) throw std::runtime_error("pg-pooler start failed for " + dir_);
  url_ = trim(read_file(dir_ + "/url"));
}

Pooler::~Pooler() {
  try {
    // The exit status is ignored, so the directory is removed even when the stop script fails.
    const auto line = fmt::format("'{}/scripts/pg-pooler' stop '{}' >/dev/null 2>&1", DS_SOURCE_DIR, dir_);
    (void)std::system(line.c_str());
    std::filesystem::remove_all(dir_);
  } catch (...) {
  }
}

std::string Pooler::log() const { return read_file(dir_ + "/pooler.log"); }

// The process id separates parallel test processes and the atomic counter separates calls within
// one, giving names like cluster_4711_0.
std::string unique_name(const std::string& prefix) {
  static std::atomic<int> counter{0};
  return fmt::format("{}_{}_{}", prefix, ::getpid(), counter++);
}

// Any installed logging is removed first, so a new capture replaces an earlier one and captures
// should not overlap.
LogCapture::LogCapture() : out_(std::make_shared<std::ostringstream>()) {
  log::uninstall_logging_for_tests();
  log::LogSettings settings;
  settings.filter = log::LogFilter::parse("info");
  settings.color = false;
  settings.sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(*out_);
  if (!log::install_logging(std::move(settings))) throw std::runtime_error("cannot install logging");
}

// The sink refers to the stream held by out_, so logging is uninstalled here, before the members
// are destroyed.
LogCapture::~LogCapture() { log::uninstall_logging_for_tests(); }

std::string LogCapture::text() const { return out_->str(); }

}  // namespace ds::db::testing
