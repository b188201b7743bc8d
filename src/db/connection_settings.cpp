#include "db/connection_settings.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <set>

#include <netinet/tcp.h>

#include <fmt/format.h>
#include <libpq-fe.h>

#include "common/c_handle.hpp"
#include "common/redaction.hpp"
#include "common/text.hpp"
#include "common/trust_file.hpp"
#include "db/tls_connector.hpp"

namespace ds::db {
namespace {

constexpr std::string_view kRedacted = "********";
// Any stretch of this many characters or more that a message shares with a secret is hidden.
constexpr std::size_t kShortestHiddenPart = 4;
constexpr std::string_view kSocketDirectories = "/run/postgresql,/var/run/postgresql,/tmp";

struct TlsVariable {
  std::string_view keyword;
  const char* variable;
};
// The TLS parameters libpq 15 reads from the environment when the connection string lacks them.
constexpr TlsVariable kTlsVariables[] = {
    {"sslmode", "PGSSLMODE"},
    {"sslrootcert", "PGSSLROOTCERT"},
    {"sslcert", "PGSSLCERT"},
    {"sslkey", "PGSSLKEY"},
    {"sslcrl", "PGSSLCRL"},
    {"sslcrldir", "PGSSLCRLDIR"},
    {"sslsni", "PGSSLSNI"},
    {"sslcompression", "PGSSLCOMPRESSION"},
    {"ssl_min_protocol_version", "PGSSLMINPROTOCOLVERSION"},
    {"ssl_max_protocol_version", "PGSSLMAXPROTOCOLVERSION"},
};
// libpq's older switch: a value starting with "1" means sslmode=require, unless PGSSLMODE is set.
constexpr const char* kRequireSslVariable = "PGREQUIRESSL";

using OptionsPtr = std::unique_ptr<PQconninfoOption, CDeleter<&PQconninfoFree>>;
using LibpqText = std::unique_ptr<char, CDeleter<&PQfreemem>>;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// libpq's reading of a bare key=value value: a backslash takes the next character as it is.
std::string backslash_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) ++i;
    out.push_back(text[i]);
  }
  return out;
}

void add_secret(std::vector<std::string>& secrets, std::string_view candidate) {
  if (candidate.empty()) return;
  secrets.emplace_back(candidate);
  auto decoded = percent_decode(candidate);
  if (decoded != candidate) secrets.push_back(std::move(decoded));
}

// Whether libpq may show a piece of `secret` rather than all of it. It cuts a password only at a
// delimiter, an escape, a quote or white space; one of letters, digits and "-._~" only, the usual
// generated kind, is shown whole or not at all (and hiding its pieces would hide innocent digits,
// such as a port number, that happen to occur in it).
bool is_plain(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

bool may_be_cut(std::string_view secret) {
  return std::any_of(secret.begin(), secret.end(), [](char c) { return !is_plain(c); });
}

// Calls `hide(at, count)` for each piece of a password that libpq may have cut off at its
// delimiters, however short, where it stands on its own in `message`: each run of plain characters
// of `secret` that is not part of a longer word or number there. libpq quotes such a piece as the
// value of whichever parameter it landed in ("Kp3/Rt5Vx" in the user info leaves the port "Kp3").
template <class Hide>
void hide_cut_pieces(std::string_view message, std::string_view secret, Hide&& hide) {
  for (std::size_t start = 0; start < secret.size();) {
    while (start < secret.size() && !is_plain(secret[start])) ++start;
    std::size_t end = start;
    while (end < secret.size() && is_plain(secret[end])) ++end;
    const auto piece = secret.substr(start, end - start);
    for (auto at = piece.empty() ? std::string_view::npos : message.find(piece); at != std::string_view::npos;
         at = message.find(piece, at + 1)) {
      if (stands_alone(message, at, piece.size())) hide(at, piece.size());
    }
    start = end;
  }
}

// Each secret once, the longest first.
void longest_first(std::vector<std::string>& secrets) {
  std::vector<std::string> unique;
  for (auto& secret : secrets) {
    if (std::find(unique.begin(), unique.end(), secret) == unique.end()) unique.push_back(std::move(secret));
  }
  std::stable_sort(unique.begin(), unique.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  secrets = std::move(unique);
}

// Whether libpq takes `word` as one of its parameters.
bool is_libpq_keyword(std::string_view word) {
  static const std::set<std::string, std::less<>> keywords = [] {
    std::set<std::string, std::less<>> all;
    const OptionsPtr options(PQconndefaults());
    for (const PQconninfoOption* option = options.get(); option != nullptr && option->keyword != nullptr; ++option) {
      all.emplace(option->keyword);
    }
    return all;
  }();
  return keywords.contains(word);
}

// A URL-like text, whatever its scheme is called. Candidates are taken as libpq reads the URL
// and as its writer may have meant it, since a password written with an unescaped delimiter is
// cut up by libpq and the pieces land in other parameters, which libpq's messages echo. A scheme
// libpq does not know ("POSTGRESQL://", "pgsql://", "postgresql:/") makes it read the whole text as
// key=value pairs and quote it back whole, so the same candidates count for any scheme.
void find_uri_secrets(std::string_view url, std::vector<std::string>& secrets) {
  for (const auto& user_info : find_user_info(url)) add_secret(secrets, user_info.password);
  const auto rest = url.substr(after_url_scheme(url));
  // A password parameter, wherever a '?' or '&' may start one. Its value ends at the '&' that
  // starts a parameter libpq knows; libpq would take the text before such an '&' as a parameter
  // of its own, and refuse it with its name in the message.
  for (std::size_t start = rest.find_first_of("?&"); start != std::string_view::npos;
       start = rest.find_first_of("?&", start + 1)) {
    const auto segment = rest.substr(start + 1);
    const auto eq = segment.find('=');
    if (eq == std::string_view::npos || segment.substr(0, eq).find('&') != std::string_view::npos ||
        percent_decode(segment.substr(0, eq)) != "password") {
      continue;
    }
    auto end = segment.find('&', eq);
    add_secret(secrets, segment.substr(eq + 1, end == std::string_view::npos ? end : end - eq - 1));
    while (end != std::string_view::npos) {
      const auto next = segment.substr(end + 1);
      const auto next_eq = next.find('=');
      if (next_eq != std::string_view::npos && next.substr(0, next_eq).find('&') == std::string_view::npos &&
          is_libpq_keyword(percent_decode(next.substr(0, next_eq)))) {
        break;
      }
      end = segment.find('&', end + 1);
    }
    add_secret(secrets, segment.substr(eq + 1, end == std::string_view::npos ? end : end - eq - 1));
  }
}

// A key=value value as libpq reads it, from `from`: quoted stretches ('...', with backslash
// escapes) and bare ones run together up to the first white space outside quotes. libpq ends the
// value at the closing quote and reads what is glued to it ("password='DBSEK'RIT9") as the next
// keyword, which its message then quotes; the whole token is the writer's password. Adds the token
// as written and as meant, and each of its stretches, and returns where the token ends.
std::size_t add_value_token(std::string_view text, std::size_t from, std::vector<std::string>& secrets) {
  std::string meant;
  std::size_t at = from;
  while (at < text.size() && !is_space(text[at])) {
    const std::size_t stretch = at;
    std::string stretch_meant;
    if (text[at] == '\'') {
      for (++at; at < text.size() && text[at] != '\''; ++at) {
        if (text[at] == '\\' && at + 1 < text.size()) ++at;
        stretch_meant.push_back(text[at]);
      }
      add_secret(secrets, text.substr(stretch + 1, at - stretch - 1));
      if (at < text.size()) ++at;  // the closing quote
    } else {
      for (; at < text.size() && !is_space(text[at]) && text[at] != '\''; ++at) {
        if (text[at] == '\\' && at + 1 < text.size()) ++at;
        stretch_meant.push_back(text[at]);
      }
      add_secret(secrets, text.substr(stretch, at - stretch));
    }
    add_secret(secrets, stretch_meant);
    meant += stretch_meant;
  }
  add_secret(secrets, text.substr(from, at - from));
  add_secret(secrets, meant);
  return at;
}

// In key=value form a bare value ends at white space; a password written with a space in it
// leaves stray words that libpq echoes in its error, so those count as secrets as well.
void find_keyword_secrets(std::string_view text, std::vector<std::string>& secrets) {
  std::size_t pos = 0;
  while ((pos = text.find("password", pos)) != std::string_view::npos) {
    const bool starts_word = pos == 0 || is_space(text[pos - 1]);
    std::size_t i = pos + 8;
    pos = i;
    if (!starts_word) continue;
    while (i < text.size() && is_space(text[i])) ++i;
    if (i >= text.size() || text[i] != '=') continue;
    ++i;
    while (i < text.size() && is_space(text[i])) ++i;
    // The value, and the words after it up to the next keyword=.
    auto word_at = [&](std::size_t from) {
      std::size_t to = from;
      while (to < text.size() && !is_space(text[to])) ++to;
      return to;
    };
    auto starts_keyword = [&](std::size_t from, std::size_t word_end) {
      if (text.substr(from, word_end - from).find('=') != std::string_view::npos) return true;
      while (word_end < text.size() && is_space(text[word_end])) ++word_end;
      return word_end < text.size() && text[word_end] == '=';
    };
    std::size_t end = add_value_token(text, i, secrets);
    for (;;) {
      std::size_t next = end;
      while (next < text.size() && is_space(text[next])) ++next;
      if (next >= text.size()) break;
      const std::size_t next_end = word_at(next);
      if (starts_keyword(next, next_end)) break;
      add_secret(secrets, text.substr(next, next_end - next));
      end = next_end;
    }
    add_secret(secrets, text.substr(i, end - i));
    add_secret(secrets, backslash_decode(text.substr(i, end - i)));
    pos = std::max(pos, end);
  }
}

void set_option(ConnectionSettings::Options& options, std::string_view keyword, std::string value) {
  for (auto& [key, existing] : options) {
    if (key == keyword) {
      existing = std::move(value);
      return;
    }
  }
  options.emplace_back(std::string(keyword), std::move(value));
}

const std::string* find_option(const ConnectionSettings::Options& options, std::string_view keyword) {
  for (const auto& [key, value] : options) {
    if (key == keyword) return &value;
  }
  return nullptr;
}

bool has_value(const ConnectionSettings::Options& options, std::string_view keyword) {
  const auto* value = find_option(options, keyword);
  return value != nullptr && !value->empty();
}

using Options = ConnectionSettings::Options;

// Where the TLS mode and the root certificate came from: a variable's name, or nothing (the mode)
// and the URL (the root certificate).
struct TlsSources {
  std::string_view mode;
  std::string_view root = "sslrootcert of the database URL";
};

// The environment's TLS settings, only where the URL says nothing, as libpq would apply them: the
// URL's value wins, then the environment's, then this command's default.
TlsSources apply_tls_variables(Options& options, const SettingsDefaults& defaults) {
  TlsSources sources;
  auto variable = [&](const char* name) -> const std::string* {
    const auto found = defaults.tls_variables.find(std::string_view(name));
    return found == defaults.tls_variables.end() || found->second.empty() ? nullptr : &found->second;
  };
  for (const auto& tls : kTlsVariables) {
    if (find_option(options, tls.keyword) != nullptr) continue;
    if (const auto* value = variable(tls.variable)) {
      set_option(options, tls.keyword, *value);
      if (tls.keyword == "sslmode") sources.mode = tls.variable;
      if (tls.keyword == "sslrootcert") sources.root = tls.variable;
    }
  }
  if (const auto* require = variable(kRequireSslVariable);
      require != nullptr && require->front() == '1' && find_option(options, "sslmode") == nullptr) {
    set_option(options, "sslmode", "require");
    sources.mode = kRequireSslVariable;
  }
  return sources;
}

// PostgreSQL's usual defaults where the URL gives no value, and the bounds of this command's.
// Whether `keyword` holds a list (host=a,b).
bool names_several(const Options& options, std::string_view keyword) {
  const auto* value = find_option(options, keyword);
  return value != nullptr && value->find(',') != std::string::npos;
}

void apply_connection_defaults(Options& options, const SettingsDefaults& defaults) {
  if (!has_value(options, "host") && !has_value(options, "hostaddr")) {
    set_option(options, "host", std::string(kSocketDirectories));
  }
  if (!has_value(options, "port")) set_option(options, "port", "5432");
  if (!has_value(options, "user") && defaults.user && !defaults.user->empty()) {
    set_option(options, "user", *defaults.user);
  }
  // libpq waits for a server as long as the network lets it: these bound the wait for a login
  // and notice a path that died under an open connection.
  if (!has_value(options, "connect_timeout")) {
    set_option(options, "connect_timeout", std::to_string(kDefaultConnectTimeoutSeconds));
  }
  if (!has_value(options, "keepalives")) set_option(options, "keepalives", "1");
  if (!has_value(options, "keepalives_idle")) set_option(options, "keepalives_idle", "30");
  if (!has_value(options, "keepalives_interval")) set_option(options, "keepalives_interval", "10");
  if (!has_value(options, "keepalives_count")) set_option(options, "keepalives_count", "3");
#ifdef TCP_USER_TIMEOUT
  if (!has_value(options, "tcp_user_timeout")) set_option(options, "tcp_user_timeout", "30000");
#endif
  if (!has_value(options, "client_encoding")) set_option(options, "client_encoding", "UTF8");
  // GSSAPI encryption would stand in for TLS without the checks below.
  if (!has_value(options, "gssencmode")) set_option(options, "gssencmode", "disable");
}

}  // namespace

std::map<std::string, std::string, std::less<>> tls_variables_from_environment() {
  std::map<std::string, std::string, std::less<>> variables;
  auto take = [&](const char* name) {
    if (const char* value = std::getenv(name)) variables.emplace(name, value);
  };
  for (const auto& tls : kTlsVariables) take(tls.variable);
  take(kRequireSslVariable);
  return variables;
}

std::vector<std::string> find_url_secrets(std::string_view url) {
  std::vector<std::string> secrets;
  if (after_url_scheme(url) > 0) find_uri_secrets(url, secrets);
  find_keyword_secrets(url, secrets);
  longest_first(secrets);
  return secrets;
}

std::string redact_secrets(std::string_view message, const std::vector<std::string>& secrets) {
  Redaction redaction(message);
  const auto hide = [&](std::size_t from, std::size_t count) { redaction.hide(from, count); };
  std::vector<std::size_t> run;
  std::vector<std::size_t> previous_run;
  for (const auto& secret : secrets) {
    if (secret.empty()) continue;
    redaction.hide_occurrences(secret);
    if (!may_be_cut(secret)) continue;
    hide_cut_pieces(message, secret, hide);
    if (secret.size() < kShortestHiddenPart) continue;
    // Any stretch the message shares with the secret, wherever libpq cut the password or
    // whatever it did to the text around it: run[j + 1] is the length of the common stretch
    // ending at message[i] and secret[j].
    run.assign(secret.size() + 1, 0);
    for (std::size_t i = 0; i < message.size(); ++i) {
      previous_run.swap(run);
      run.assign(secret.size() + 1, 0);
      for (std::size_t j = 0; j < secret.size(); ++j) {
        if (message[i] != secret[j]) continue;
        run[j + 1] = previous_run[j] + 1;
        if (run[j + 1] >= kShortestHiddenPart) hide(i + 1 - kShortestHiddenPart, kShortestHiddenPart);
      }
    }
  }
  return redaction.shown(kRedacted);
}

std::string one_line(std::string_view message) {
  std::string out;
  out.reserve(message.size());
  bool pending_break = false;
  for (char c : message) {
    if (c == '\n' || c == '\r') {
      pending_break = true;
      continue;
    }
    if (pending_break && (c == '\t' || c == ' ')) continue;
    if (pending_break) {
      out.push_back(' ');
      pending_break = false;
    }
    out.push_back(c);
  }
  while (!out.empty() && is_space(out.back())) out.pop_back();
  return out;
}

Result<ConnectionSettings> ConnectionSettings::from_url(std::string_view url, const SettingsDefaults& defaults) {
  ConnectionSettings settings;
  settings.secrets_ = find_url_secrets(url);

  if (url.find('\0') != std::string_view::npos) return fail("the database URL contains a NUL character");
  const std::string text(url);
  char* raw_error = nullptr;
  OptionsPtr parsed(PQconninfoParse(text.c_str(), &raw_error));
  LibpqText parse_error(raw_error);
  if (!parsed) {
    const char* reason = parse_error ? parse_error.get() : "out of memory";
    return fail(printable(redact_secrets(one_line(reason), settings.secrets_), kNoPrintableLimit));
  }

  Options options;
  for (const PQconninfoOption* option = parsed.get(); option->keyword != nullptr; ++option) {
    if (option->val == nullptr) continue;
    options.emplace_back(option->keyword, option->val);
    if (std::string_view(option->keyword) == "password") add_secret(settings.secrets_, option->val);
  }
  longest_first(settings.secrets_);

  const TlsSources sources = apply_tls_variables(options, defaults);
  const std::string_view mode_source = sources.mode;
  const std::string_view root_source = sources.root;
  if (!has_value(options, "dbname")) return fail("the database URL names no database");
  // Several hosts as the URL names them (the socket directories of the defaults are one server's).
  const bool names_several_hosts = names_several(options, "host") || names_several(options, "hostaddr");
  apply_connection_defaults(options, defaults);
  const bool attrs_from_environment =
      defaults.target_session_attrs_variable && !defaults.target_session_attrs_variable->empty();
  if (names_several_hosts && !has_value(options, "target_session_attrs") && !attrs_from_environment) {
    set_option(options, "target_session_attrs", "read-write");
  }

  const auto* mode_value = find_option(options, "sslmode");
  const std::string mode = mode_value != nullptr && !mode_value->empty() ? *mode_value : "prefer";
  // libpq's own prefer and require do not check the server's name, and prefer even falls back to
  // plain text when the handshake fails; verify-full against the default trust store does what
  // these modes mean here.
  // "system" is how later libpq versions name the default store; libpq 15 would take it for a file.
  const auto* root = find_option(options, "sslrootcert");
  if ((root == nullptr || root->empty() || *root == "system") && mode != "disable" && mode != "allow") {
    set_option(options, "sslrootcert", defaults.trust_file);
  } else if (root != nullptr && !root->empty() && *root != "system" && mode != "disable") {
    settings.root_source_ = root_source;
  }
  if (mode == "disable") {
    settings.tls_plan_ = TlsPlan::Disabled;
  } else if (mode == "prefer") {
    settings.tls_plan_ = TlsPlan::Preferred;
    settings.plain_options_ = options;
    set_option(settings.plain_options_, "sslmode", "disable");
    set_option(options, "sslmode", "verify-full");
  } else if (mode == "require") {
    settings.tls_plan_ = TlsPlan::Required;
    set_option(options, "sslmode", "verify-full");
  } else if (mode == "allow" || mode == "verify-ca" || mode == "verify-full") {
    settings.tls_plan_ = TlsPlan::AsWritten;
  } else {
    auto message = fmt::format("invalid sslmode \"{}\"", redact_secrets(mode, settings.secrets_));
    if (!mode_source.empty()) message += fmt::format(" (from {})", mode_source);
    return fail(std::move(message));
  }
  settings.options_ = std::move(options);
  settings.trust_file_owner_ = defaults.trust_file_owner;
  return settings;
}

Result<void> ConnectionSettings::read_root_certificate() {
  if (root_source_.empty()) return {};
  const auto* path = find_option(options_, "sslrootcert");
  if (path == nullptr) return {};
  std::string pem;
  if (auto read = append_trust_file(pem, *path, root_source_); !read) return tl::unexpected(read.error());
  auto copy = trust_in_memory(pem);
  if (!copy) return tl::unexpected(std::move(copy.error()));
  set_option(options_, "sslrootcert", copy->first);
  if (find_option(plain_options_, "sslrootcert") != nullptr) set_option(plain_options_, "sslrootcert", copy->first);
  root_certificate_owner_ = std::move(copy->second);
  root_source_.clear();
  return {};
}

std::optional<std::string_view> ConnectionSettings::option(std::string_view keyword) const {
  if (const auto* value = find_option(options_, keyword)) return std::string_view(*value);
  return std::nullopt;
}

std::string ConnectionSettings::redact(std::string_view message) const {
  // libpq quotes what it was given and what the server said as bytes; shown, they are escaped as
  // any text from outside is.
  return printable(redact_secrets(message, secrets_), kNoPrintableLimit);
}

}  // namespace ds::db
