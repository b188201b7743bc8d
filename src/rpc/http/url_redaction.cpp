/*
 * Keeps credentials in URLs out of logs, in two ways that read a URL with the same libcurl flags.
 * redact_url rebuilds a single URL with its private parts replaced, while url_secrets collects
 * those parts as separate strings. UrlSecrets prepares both results for a list of URLs, and
 * hide_in then applies them to free text, whole URLs before single pieces.
 */
#include "rpc/http/url_redaction.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>

#include "common/base64.hpp"
#include "common/c_handle.hpp"
#include "common/redaction.hpp"
#include "common/text.hpp"

namespace ds::rpc {
namespace {

using UrlPtr = std::unique_ptr<CURLU, CDeleter<&curl_url_cleanup>>;
using CurlText = std::unique_ptr<char, CDeleter<&curl_free>>;

constexpr std::string_view kHidden = "***";

// One part of a parsed URL; nothing when the URL lacks it.
CurlText part(CURLU* url, CURLUPart which) {
  // libcurl allocates the text, so CurlText must release it with curl_free. Flags of 0 leave
  // percent-encoding as written and add no default port.
  char* text = nullptr;
  if (curl_url_get(url, which, &text, 0) != CURLUE_OK) return nullptr;
  return CurlText(text);
}

bool is_scheme_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// What is shown of a URL that does not parse: its scheme when it starts with one, and "***".
std::string unparsed(std::string_view url) {
  const auto end = url.find("://");
  if (end == std::string_view::npos || end == 0) return std::string(kHidden);
  const auto scheme = url.substr(0, end);
  for (const char c : scheme) {
    if (!is_scheme_character(c)) return std::string(kHidden);
  }
  return std::string(scheme) + "://" + std::string(kHidden);
}

void append_path(std::string& out, std::string_view path) {
  // Each non-empty segment between slashes is hidden; the slashes show the path's shape.
  bool in_segment = false;
  for (const char c : path) {
    if (c == '/') {
      out.push_back('/');
      in_segment = false;
    } else if (!in_segment) {
      out.append(kHidden);
      in_segment = true;
    }
  }
}

// "a=1&b&&c=x=y" becomes "?a=***&***&&c=***": only the first "=" ends a name, and an empty
// parameter keeps just its separator.
void append_query(std::string& out, std::string_view query) {
  out.push_back('?');
  bool first = true;
  while (true) {
    const auto amp = query.find('&');
    const auto parameter = query.substr(0, amp);
    if (!first) out.push_back('&');
    first = false;
    if (const auto eq = parameter.find('='); eq != std::string_view::npos) {
      out.append(parameter.substr(0, eq)).append("=").append(kHidden);
    } else if (!parameter.empty()) {
      out.append(kHidden);
    }
    // Must come before remove_prefix: npos + 1 wraps to 0, which would remove nothing and loop
    // forever.
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
}

}  // namespace

// The result is a view into the caller's text and is valid only as long as that text.
std::optional<std::string_view> url_scheme(std::string_view url) {
  const auto end = url.find("://");
  if (end == std::string_view::npos || end == 0) return std::nullopt;
  const auto scheme = url.substr(0, end);
  const bool starts_with_letter = (scheme[0] >= 'a' && scheme[0] <= 'z') || (scheme[0] >= 'A' && scheme[0] <= 'Z');
  if (!starts_with_letter || !std::all_of(scheme.begin(), scheme.end(), is_scheme_character)) return std::nullopt;
  return scheme;
}

std::vector<std::string> url_secrets(std::string_view url) {
  std::vector<std::string> found;
  // Stores a piece in both spellings, because a message may quote it encoded or decoded. Empty
  // pieces, such as the one before a path's leading slash, are dropped.
  const auto add = [&](std::string_view piece) {
    if (piece.empty()) return;
    found.emplace_back(piece);
    found.push_back(percent_decode(piece));
  };
  // Works on the raw text, so user info is found even when libcurl refuses the URL below.
  for (const auto& user_info : find_user_info(url)) {
    add(user_info.user);
    add(user_info.password);
    if (!user_info.user.empty() || !user_info.password.empty()) {
      // Each half is decoded before joining, as Basic credentials are built from the plain values;
      // one empty half still gives a pair.
      const auto pair = percent_decode(user_info.user) + ":" + percent_decode(user_info.password);
      // "ab:c" encodes to "YWI6Yw==" and is kept as "YWI6Yw", which is found in a text with or
      // without the padding.
      auto basic = common::base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(pair.data()), pair.size()));
      while (!basic.empty() && basic.back() == '=') basic.pop_back();
      found.push_back(std::move(basic));
    }
  }
  const UrlPtr parsed(curl_url());
  // libcurl needs a terminating null, which a string_view does not promise.
  const std::string text(url);
  if (parsed && curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(),
                             CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    if (const auto path = part(parsed.get(), CURLUPART_PATH)) {
      for (std::string_view rest = path.get(); !rest.empty();) {
        const auto slash = rest.find('/');
        add(rest.substr(0, slash));
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
      }
    }
    if (const auto query = part(parsed.get(), CURLUPART_QUERY)) {
      for (std::string_view rest = query.get(); !rest.empty();) {
        const auto amp = rest.find('&');
        const auto parameter = rest.substr(0, amp);
        const auto eq = parameter.find('=');
        // Only the first "=" separates name from value, so "k=a=b" adds "a=b".
        add(eq == std::string_view::npos ? parameter : parameter.substr(eq + 1));
        rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
      }
    }
    if (const auto fragment = part(parsed.get(), CURLUPART_FRAGMENT)) add(fragment.get());
  }
  // Longer pieces come first so that hiding "key" does not break up "key123" and leave "123"
  // readable.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  found.erase(std::unique(found.begin(), found.end()), found.end());
  return found;
}

UrlSecrets::UrlSecrets(std::vector<std::string> urls) {
  std::sort(urls.begin(), urls.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  for (auto& url : urls) {
    auto secrets = url_secrets(url);
    // A URL without secrets stays as it is written (its shown form may hold it, "host:1" as "host:1/").
    if (secrets.empty()) continue;
    for (auto& secret : secrets) secrets_.push_back(std::move(secret));
    // Has to run before url is moved into urls_ on the next line.
    auto shown = redact_url(url);
    urls_.emplace_back(std::move(url), std::move(shown));
  }
}

std::string UrlSecrets::hide_in(std::string_view text) const {
  std::string out(text);
  // Whole URLs go first, while they still stand in the text as written; masking single pieces
  // earlier would keep them from matching.
  for (const auto& [url, shown] : urls_) out = replace_all(out, url, shown);
  return hide_secrets(out, secrets_, kHidden);
}

std::string redact_urls_in(std::string_view message, const std::vector<std::string>& urls) {
  return UrlSecrets(urls).hide_in(message);
}

std::string redact_url(std::string_view url) {
  const UrlPtr parsed(curl_url());
  // curl_url gives null when it runs out of memory; then nothing of the URL is shown.
  if (!parsed) return std::string(kHidden);
  const std::string text(url);
  if (curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) !=
      CURLUE_OK) {
    return unparsed(url);
  }
  const auto scheme = part(parsed.get(), CURLUPART_SCHEME);
  const auto host = part(parsed.get(), CURLUPART_HOST);
  if (!scheme || !host) return unparsed(url);
  // libcurl guesses a scheme for a URL that has none; it is not shown as if it had been written.
  std::string out = url_scheme(url) ? std::string(scheme.get()) + "://" : std::string();
  // One mask stands for user, password and login options together, so the output does not tell
  // which of them were given.
  if (part(parsed.get(), CURLUPART_USER) || part(parsed.get(), CURLUPART_PASSWORD) ||
      part(parsed.get(), CURLUPART_OPTIONS)) {
    out.append(kHidden).push_back('@');
  }
  out.append(host.get());
  if (const auto port = part(parsed.get(), CURLUPART_PORT)) out.append(":").append(port.get());
  // libcurl reports "/" for a URL without a path, so "host:1" comes out as "host:1/".
  if (const auto path = part(parsed.get(), CURLUPART_PATH)) append_path(out, path.get());
  if (const auto query = part(parsed.get(), CURLUPART_QUERY)) append_query(out, query.get());
  if (part(parsed.get(), CURLUPART_FRAGMENT)) out.append("#").append(kHidden);
  return out;
}

}  // namespace ds::rpc
