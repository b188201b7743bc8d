#include "rpc/http/url_redaction.hpp"

#include <curl/curl.h>

#include <memory>

#include "common/c_handle.hpp"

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

}  // namespace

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
  std::string out = std::string(scheme.get()) + "://";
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
