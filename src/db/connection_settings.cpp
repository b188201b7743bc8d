#include "db/connection_settings.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>
#include <libpq-fe.h>

#include "common/c_handle.hpp"

namespace ds::db {
namespace {

constexpr std::string_view kRedacted = "********";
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

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Lenient: a malformed escape is kept as written, since the caller only wants candidates.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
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

// Longer secrets go first so that a password containing a shorter one is replaced whole.
void longest_first(std::vector<std::string>& secrets) {
  std::vector<std::string> unique;
  for (auto& secret : secrets) {
    if (std::find(unique.begin(), unique.end(), secret) == unique.end()) unique.push_back(std::move(secret));
  }
  std::stable_sort(unique.begin(), unique.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  secrets = std::move(unique);
}

void find_uri_secrets(std::string_view rest, std::vector<std::string>& secrets) {
  const auto authority_end = rest.find_first_of("/?");
  const auto authority = rest.substr(0, authority_end);
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    const auto userinfo = authority.substr(0, at);
    if (const auto colon = userinfo.find(':'); colon != std::string_view::npos) {
      add_secret(secrets, userinfo.substr(colon + 1));
    }
  }
  const auto query_start = rest.find('?');
  if (query_start == std::string_view::npos) return;
  auto query = rest.substr(query_start + 1);
  while (!query.empty()) {
    const auto amp = query.find('&');
    const auto pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    const auto eq = pair.find('=');
    if (eq != std::string_view::npos && percent_decode(pair.substr(0, eq)) == "password") {
      add_secret(secrets, pair.substr(eq + 1));
    }
  }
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
    if (i < text.size() && text[i] == '\'') {
      std::string value;
      std::size_t j = i + 1;
      for (; j < text.size() && text[j] != '\''; ++j) {
        if (text[j] == '\\' && j + 1 < text.size()) ++j;
        value.push_back(text[j]);
      }
      add_secret(secrets, text.substr(i + 1, j - i - 1));
      add_secret(secrets, value);
      pos = j;
      continue;
    }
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
    std::size_t end = word_at(i);
    add_secret(secrets, text.substr(i, end - i));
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
  auto trimmed = url;
  while (!trimmed.empty() && is_space(trimmed.front())) trimmed.remove_prefix(1);
  for (std::string_view scheme : {"postgresql://", "postgres://"}) {
    if (trimmed.starts_with(scheme)) {
      find_uri_secrets(trimmed.substr(scheme.size()), secrets);
      break;
    }
  }
  find_keyword_secrets(url, secrets);
  longest_first(secrets);
  return secrets;
}

std::string redact_secrets(std::string_view message, const std::vector<std::string>& secrets) {
  std::string out(message);
  for (const auto& secret : secrets) {
    if (secret.empty()) continue;
    std::size_t pos = 0;
    while ((pos = out.find(secret, pos)) != std::string::npos) {
      out.replace(pos, secret.size(), kRedacted);
      pos += kRedacted.size();
    }
  }
  return out;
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
    return fail(redact_secrets(one_line(reason), settings.secrets_));
  }

  Options options;
  for (const PQconninfoOption* option = parsed.get(); option->keyword != nullptr; ++option) {
    if (option->val == nullptr) continue;
    options.emplace_back(option->keyword, option->val);
    if (std::string_view(option->keyword) == "password") add_secret(settings.secrets_, option->val);
  }
  longest_first(settings.secrets_);

  // The environment's TLS settings, only where the URL says nothing, as libpq would apply them:
  // the URL's value wins, then the environment's, then this command's default.
  std::string_view mode_source;
  auto variable = [&](const char* name) -> const std::string* {
    const auto found = defaults.tls_variables.find(std::string_view(name));
    return found == defaults.tls_variables.end() || found->second.empty() ? nullptr : &found->second;
  };
  for (const auto& tls : kTlsVariables) {
    if (find_option(options, tls.keyword) != nullptr) continue;
    if (const auto* value = variable(tls.variable)) {
      set_option(options, tls.keyword, *value);
      if (tls.keyword == "sslmode") mode_source = tls.variable;
    }
  }
  if (const auto* require = variable(kRequireSslVariable);
      require != nullptr && require->front() == '1' && find_option(options, "sslmode") == nullptr) {
    set_option(options, "sslmode", "require");
    mode_source = kRequireSslVariable;
  }

  if (!has_value(options, "dbname")) return fail("the database URL names no database");
  if (!has_value(options, "host") && !has_value(options, "hostaddr")) {
    set_option(options, "host", std::string(kSocketDirectories));
  }
  if (!has_value(options, "port")) set_option(options, "port", "5432");
  if (!has_value(options, "user") && defaults.user && !defaults.user->empty()) {
    set_option(options, "user", *defaults.user);
  }
  if (!has_value(options, "keepalives")) set_option(options, "keepalives", "1");
  if (!has_value(options, "keepalives_idle")) set_option(options, "keepalives_idle", "7200");
  if (!has_value(options, "client_encoding")) set_option(options, "client_encoding", "UTF8");
  // GSSAPI encryption would stand in for TLS without the checks below.
  if (!has_value(options, "gssencmode")) set_option(options, "gssencmode", "disable");

  const auto* mode_value = find_option(options, "sslmode");
  const std::string mode = mode_value != nullptr && !mode_value->empty() ? *mode_value : "prefer";
  // libpq's own prefer and require do not check the server's name, and prefer even falls back to
  // plain text when the handshake fails; verify-full against the default trust store does what
  // these modes mean here.
  // "system" is how later libpq versions name the default store; libpq 15 would take it for a file.
  const auto* root = find_option(options, "sslrootcert");
  if ((root == nullptr || root->empty() || *root == "system") && mode != "disable" && mode != "allow") {
    set_option(options, "sslrootcert", defaults.trust_file);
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
  // libpq never uses TLS on a Unix socket.
  bool over_tcp = has_value(options, "hostaddr");
  if (const auto* hosts = find_option(options, "host")) {
    for (std::string_view rest = *hosts; !over_tcp;) {
      const auto comma = rest.find(',');
      const auto host = rest.substr(0, comma);
      over_tcp = !host.empty() && host.front() != '/' && host.front() != '@';
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  if (defaults.cert_dir_ignored && settings.tls_plan_ != TlsPlan::Disabled && over_tcp) {
    settings.cert_dir_warning_ = fmt::format(
        "SSL_CERT_DIR is not used for database connections; servers are verified against {}", defaults.trust_file);
  }
  settings.options_ = std::move(options);
  return settings;
}

std::optional<std::string_view> ConnectionSettings::option(std::string_view keyword) const {
  if (const auto* value = find_option(options_, keyword)) return std::string_view(*value);
  return std::nullopt;
}

std::string ConnectionSettings::redact(std::string_view message) const { return redact_secrets(message, secrets_); }

}  // namespace ds::db
