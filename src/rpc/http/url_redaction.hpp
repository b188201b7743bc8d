#pragma once

#include <optional>
#include <string>
#include <string_view>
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

/// `message` with each of `urls` (proxy settings, say) shown as redact_url shows it wherever it
/// occurs, and the user name and password each carries, as written or decoded, as "***" wherever
/// they stand on their own (not within a longer word or number).
[[nodiscard]] std::string redact_urls_in(std::string_view message, const std::vector<std::string>& urls);

}  // namespace ds::rpc
