#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace ds::db {

/// How a connection negotiates TLS, decided from the URL's `sslmode`.
enum class TlsPlan {
  /// sslmode=disable: never TLS.
  Disabled,
  /// sslmode=prefer (the default): ask for TLS and verify the server's chain and name; go on
  /// unencrypted only when the server declines TLS.
  Preferred,
  /// sslmode=require: TLS with the same verification; a server that declines fails the attempt.
  Required,
  /// sslmode allow, verify-ca or verify-full: handed to the client library as written.
  AsWritten,
};

/// The time limit of opening one connection (per server address) unless the URL sets its own
/// connect_timeout.
inline constexpr int kDefaultConnectTimeoutSeconds = 10;

/// What the settings take from the process environment; split out so that tests can fix it.
struct SettingsDefaults {
  /// The user when the URL names none (the USER variable); unset leaves it to the client library.
  std::optional<std::string> user;
  /// The CA file that stands for OpenSSL's default trust store (see TlsConnector).
  std::string trust_file;
  /// Keeps `trust_file` readable; the settings hold it as long as they name the file.
  std::shared_ptr<const void> trust_file_owner = {};
  /// The environment variables with which libpq sets TLS parameters (PGSSLMODE, PGREQUIRESSL,
  /// PGSSLROOTCERT...), by name, as tls_variables_from_environment() reads them.
  std::map<std::string, std::string, std::less<>> tls_variables = {};
  /// PGTARGETSESSIONATTRS, which libpq reads where the URL does not set target_session_attrs.
  std::optional<std::string> target_session_attrs_variable = {};
};

/// Those of libpq's TLS variables that are set in the process environment: PGSSLMODE,
/// PGREQUIRESSL, PGSSLROOTCERT, PGSSLCERT, PGSSLKEY, PGSSLCRL, PGSSLCRLDIR, PGSSLSNI,
/// PGSSLCOMPRESSION, PGSSLMINPROTOCOLVERSION and PGSSLMAXPROTOCOLVERSION.
[[nodiscard]] std::map<std::string, std::string, std::less<>> tls_variables_from_environment();

/// The connection parameters the pool hands to libpq, built once from the database URL.
class ConnectionSettings {
 public:
  using Options = std::vector<std::pair<std::string, std::string>>;

  /// Parses `url` in either standard form (key=value pairs or a postgres:// / postgresql:// URL)
  /// and applies the command's defaults: user from `defaults.user`, the Unix socket directories
  /// "/run/postgresql", "/var/run/postgresql" and "/tmp" when no host is given, port 5432, a
  /// connect_timeout of kDefaultConnectTimeout, TCP keepalives (first probe after 30 s idle, then
  /// every 10 s, given up after 3) and, where the platform has it, a TCP user timeout of 30 s, so a
  /// dead path is noticed in tens of seconds; UTF8 client encoding and sslmode prefer. Each of these
  /// is a default only: the URL's own value wins. A TLS parameter the URL
  /// does not set comes from its variable in `defaults.tls_variables` first, as libpq would take
  /// it (PGREQUIRESSL=1 stands for sslmode=require when PGSSLMODE is unset); a variable set to ""
  /// counts as unset, as an empty value in the URL does. A URL of several hosts that says nothing
  /// of target_session_attrs (nor does the variable) gets target_session_attrs=read-write: the
  /// rows can go nowhere but to a primary, and without it libpq takes the first host that answers,
  /// a standby included. Fails when the URL cannot be parsed, names
  /// no database (or an empty one) or has an unknown sslmode. Error texts hold no password.
  [[nodiscard]] static Result<ConnectionSettings> from_url(std::string_view url, const SettingsDefaults& defaults);

  [[nodiscard]] TlsPlan tls_plan() const noexcept { return tls_plan_; }

  /// The parameters of the first connection attempt (for Preferred: TLS with verification).
  [[nodiscard]] const Options& options() const noexcept { return options_; }

  /// The parameters of the unencrypted second attempt that Preferred makes when the server declines
  /// TLS; empty for the other plans.
  [[nodiscard]] const Options& plain_options() const noexcept { return plain_options_; }

  /// The value of parameter `keyword` in the first attempt, if set.
  [[nodiscard]] std::optional<std::string_view> option(std::string_view keyword) const;

  /// `message` with every password of the URL, and every part of one, replaced (redact_secrets),
  /// and with what is not printable escaped (printable(): libpq quotes bytes as it got them).
  [[nodiscard]] std::string redact(std::string_view message) const;

  /// Where the sslrootcert of a connection that may use TLS came from when the operator named it
  /// (the URL or PGSSLROOTCERT, not the command's default); empty otherwise or once read.
  [[nodiscard]] const std::string& named_root_certificate() const noexcept { return root_source_; }

  /// Reads the sslrootcert the operator named (named_root_certificate) as a file of certificates
  /// only (append_trust_file: a regular file of bounded size) and names libpq a copy in memory in
  /// its place, which these settings keep open; so that libpq never opens a pipe or a device put
  /// there. Does nothing when there is none. Fails with words naming where it came from.
  [[nodiscard]] Result<void> read_root_certificate();

 private:
  TlsPlan tls_plan_ = TlsPlan::Preferred;
  Options options_;
  Options plain_options_;
  std::vector<std::string> secrets_;
  std::shared_ptr<const void> trust_file_owner_;
  std::string root_source_;
  std::shared_ptr<const void> root_certificate_owner_;
};

/// The strings of `url` that may be passwords, found without a full parse so that they can be
/// removed even from messages about a URL that does not parse: each as written and decoded, and
/// for a password written with an unescaped delimiter, both as libpq reads it and as its writer
/// meant it.
[[nodiscard]] std::vector<std::string> find_url_secrets(std::string_view url);

/// `message` with every occurrence of each non-empty secret, and every stretch of 4 or more
/// characters it shares with one, replaced by "********" (one per hidden stretch). Of a secret
/// that holds a delimiter (anything but letters, digits and "-._~"), which libpq may cut up, each
/// run of the other characters is hidden too, however short, wherever it stands on its own (not
/// within a longer word or number).
[[nodiscard]] std::string redact_secrets(std::string_view message, const std::vector<std::string>& secrets);

/// `message` on one line: trailing white space dropped, each line break (and the indentation after
/// it) replaced by one space. libpq ends its messages with a line feed and indents its hints.
[[nodiscard]] std::string one_line(std::string_view message);

}  // namespace ds::db
