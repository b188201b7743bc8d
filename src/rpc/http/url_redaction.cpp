#include "rpc/http/url_redaction.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

#include "common/c_handle.hpp"
#include "common/text.hpp"

namespace ds::rpc {
namespace {

using UrlPtr = std::unique_ptr<CURLU, CDeleter<&curl_url_cleanup>>;
using CurlText = std::unique_ptr<char, CDeleter<&curl_free>>;

constexpr std::string_view kHidden = "***";

// One part of a parsed URL; nothing when the URL lacks it.
CurlText part(CURLU* url, CURLUPart which) {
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
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
}

// The user name and password of `url` as written and decoded, found in the text itself so that a
// URL that does not parse gives them up too: the user info ends at the last '@' before the path.
std::vector<std::string> credentials(std::string_view url) {
  auto rest = url;
  if (const auto scheme = url_scheme(url)) rest.remove_prefix(scheme->size() + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  const auto at = rest.rfind('@');
  if (at == std::string_view::npos) return {};
  const auto userinfo = rest.substr(0, at);
  const auto colon = userinfo.find(':');
  std::vector<std::string> found;
  for (const auto part :
       {userinfo.substr(0, colon), colon == std::string_view::npos ? std::string_view() : userinfo.substr(colon + 1)}) {
    if (part.empty()) continue;
    found.emplace_back(part);
    found.push_back(percent_decode(part));
  }
  return found;
}

// `text` with each occurrence of `from` replaced by `to`.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  for (std::size_t at = 0;;) {
    const auto found = text.find(from, at);
    out.append(text.substr(at, found - at));
    if (found == std::string_view::npos) return out;
    out.append(to);
    at = found + from.size();
  }
}

// `text` with each occurrence of `word` that is not part of a longer word or number replaced.
std::string replace_word(std::string_view text, std::string_view word, std::string_view to) {
  std::string out;
  std::size_t copied = 0;
  for (auto at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
    if (at < copied || !stands_alone(text, at, word.size())) continue;
    out.append(text.substr(copied, at - copied)).append(to);
    copied = at + word.size();
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace

std::optional<std::string_view> url_scheme(std::string_view url) {
  const auto end = url.find("://");
  if (end == std::string_view::npos || end == 0) return std::nullopt;
  const auto scheme = url.substr(0, end);
  const bool starts_with_letter = (scheme[0] >= 'a' && scheme[0] <= 'z') || (scheme[0] >= 'A' && scheme[0] <= 'Z');
  if (!starts_with_letter || !std::all_of(scheme.begin(), scheme.end(), is_scheme_character)) return std::nullopt;
  return scheme;
}

std::string redact_urls_in(std::string_view message, const std::vector<std::string>& urls) {
  std::vector<std::string> longest_first(urls.begin(), urls.end());
  std::sort(longest_first.begin(), longest_first.end(),
            [](const auto& a, const auto& b) { return a.size() > b.size(); });
  std::string out(message);
  for (const auto& url : longest_first) {
    if (!url.empty()) out = replace_all(out, url, redact_url(url));
  }
  for (const auto& url : longest_first) {
    for (const auto& part : credentials(url)) out = replace_word(out, part, kHidden);
  }
  return out;
}

std::string redact_url(std::string_view url) {
  const UrlPtr parsed(curl_url());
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
  if (part(parsed.get(), CURLUPART_USER) || part(parsed.get(), CURLUPART_PASSWORD) ||
      part(parsed.get(), CURLUPART_OPTIONS)) {
    out.append(kHidden).push_back('@');
  }
  out.append(host.get());
  if (const auto port = part(parsed.get(), CURLUPART_PORT)) out.append(":").append(port.get());
  if (const auto path = part(parsed.get(), CURLUPART_PATH)) append_path(out, path.get());
  if (const auto query = part(parsed.get(), CURLUPART_QUERY)) append_query(out, query.get());
  if (part(parsed.get(), CURLUPART_FRAGMENT)) out.append("#").append(kHidden);
  return out;
}

}  // namespace ds::rpc
