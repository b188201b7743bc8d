#pragma once

#include <string>
#include <string_view>

namespace ds::rpc {

/// `url` as logs and messages may show it, read by libcurl's URL parser as a transfer would read
/// it (a URL without a scheme is taken as http): scheme, host and port as given; user info as
/// "***@"; every path segment as "***" (hosted nodes put their key there: /v2/<key>); each query
/// parameter as its name and "=***", a parameter without "=" as "***"; a fragment as "#***". A URL
/// that does not parse is shown as its scheme and "***" ("http://***"), or "***" alone.
[[nodiscard]] std::string redact_url(std::string_view url);

}  // namespace ds::rpc
