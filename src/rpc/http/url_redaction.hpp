#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ds::rpc {

/// `url` as logs and messages may show it, read by libcurl's URL parser: scheme, host and port as
/// given; user info as "***@"; every path segment as "***" (hosted nodes put their key there:
/// /v2/<key>); each query parameter as its name and "=***", a parameter without "=" as "***"; a
/// fragment as "#***". A URL written without a scheme is shown without one. A URL that does not
/// parse is shown as its scheme and "***" ("http://***"), or "***" alone.
[[nodiscard]] std::string redact_url(std::string_view url);

/// The scheme `url` starts with ("https" of "https://..."), as written; nothing when it does not
/// start with a scheme and "://".
[[nodiscard]] std::optional<std::string_view> url_scheme(std::string_view url);

/// The pieces of `url` that redact_url hides, as they may come back in someone's words: the user
/// name and password (find_user_info, for any spelling of the scheme), each path segment, each
/// query value (a parameter without "=" whole) and the fragment, each as written and
/// percent-decoded; and the Basic credentials libcurl makes of the user info (the base64 of the
/// decoded "user:password", without its padding). Path, query and fragment count only when the
/// URL parses. Each piece once, the longest first.
[[nodiscard]] std::vector<std::string> url_secrets(std::string_view url);

/// Hides a URL's secrets in texts that may quote them: the URL itself, shown as redact_url shows
/// it, and each of url_secrets as "***" (hide_secrets: a piece shorter than kHiddenAnywhereLength
/// only where it stands on its own).
class UrlSecrets {
 public:
  UrlSecrets() = default;
  explicit UrlSecrets(std::vector<std::string> urls);

  /// `text` with every secret of the URLs hidden.
  [[nodiscard]] std::string hide_in(std::string_view text) const;

 private:
  std::vector<std::pair<std::string, std::string>> urls_;  // as written and as shown, the longest first
  std::vector<std::string> secrets_;
};

/// `message` with each of `urls` (proxy settings, say) hidden as UrlSecrets does.
[[nodiscard]] std::string redact_urls_in(std::string_view message, const std::vector<std::string>& urls);

}  // namespace ds::rpc
