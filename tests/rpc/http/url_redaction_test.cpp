// What a node URL looks like in logs and messages.
#include "rpc/http/url_redaction.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace ds::rpc {
namespace {

TEST(RedactUrl, ShowsWhereTheNodeIsAndNothingThatCouldBeASecret) {
  const struct {
    const char* name;
    const char* url;
    const char* shown;
  } cases[] = {
      {"nothing to hide", "http://127.0.0.1:8899/", "http://127.0.0.1:8899/"},
      {"no path", "https://node.example", "https://node.example/"},
      {"user and password", "https://user:hunter2@node.example/", "https://***@node.example/"},
      {"user alone", "http://user@node.example:80", "http://***@node.example:80/"},
      {"password alone", "http://:hunter2@node.example/", "http://***@node.example/"},
      {"escaped password", "http://user:p%23s%3Fs%2Fw@node.example:8899/", "http://***@node.example:8899/"},
      {"a key in the path", "https://node.example/v2/abcdef0123", "https://node.example/***/***"},
      {"empty and trailing segments", "https://node.example/a//b/", "https://node.example/***//***/"},
      {"query values", "https://node.example/?api-key=secret&x=1", "https://node.example/?api-key=***&x=***"},
      {"query parameters without a value", "https://node.example/?secret&a=1&&=2",
       "https://node.example/?***&a=***&&=***"},
      {"fragment", "https://node.example/rpc?k=v#secret", "https://node.example/***?k=***#***"},
      {"IPv6 host", "http://[::1]:8899/", "http://[::1]:8899/"},
      {"another scheme", "ftp://user:x@files.example/dump", "ftp://***@files.example/***"},
      {"no scheme", "127.0.0.1:8899/v2/key", "127.0.0.1:8899/***/***"},
      {"no scheme, with user info", "user:ProxyPw77@127.0.0.1:3128", "***@127.0.0.1:3128/"},
      {"no scheme and no port number", "user:pw@host:abc", "***"},
      // A password with an unescaped #, ? or / ends the authority early: no URL is left.
      {"unescaped # in the password", "http://user:pa#ss@node.example/", "http://***"},
      {"unescaped ? in the password", "https://user:pa?ss@node.example/", "https://***"},
      {"unescaped / in the password", "http://user:pa/ss@node.example/", "http://***"},
      {"not a URL", "not a url", "***"},
      {"no scheme before ://", "://user:secret@host/", "***"},
      {"a scheme that is no scheme", "ht tp://user:secret@host/", "***"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_url(c.url), c.shown) << c.name;
}

TEST(UrlScheme, IsTheNameBeforeTheColonAndTwoSlashes) {
  const struct {
    const char* url;
    std::optional<std::string_view> scheme;
  } cases[] = {
      {"https://node.example/", "https"},
      {"HTTP://node.example/", "HTTP"},
      {"svn+ssh://host/", "svn+ssh"},
      {"localhost:8899", std::nullopt},
      {"http:/node.example/", std::nullopt},
      {"://node.example/", std::nullopt},
      {"1http://node.example/", std::nullopt},
      {"ht tp://node.example/", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(url_scheme(c.url), c.scheme) << c.url;
}

// Proxy settings as libcurl quotes them in its messages, in every form an operator may write them.
TEST(RedactUrlsIn, ShowsProxySettingsAsTheNodeUrlIsShown) {
  const struct {
    const char* name;
    std::vector<std::string> urls;
    const char* message;
    const char* shown;
  } cases[] = {
      {"an unsupported scheme",
       {"foo://user:ProxyPw77@127.0.0.1:1"},
       "Unsupported proxy scheme for 'foo://user:ProxyPw77@127.0.0.1:1'",
       "Unsupported proxy scheme for 'foo://***@127.0.0.1:1/'"},
      {"no scheme and a bad port",
       {"user:Pw5@host:abc"},
       "Unsupported proxy syntax in 'user:Pw5@host:abc'",
       "Unsupported proxy syntax in '***'"},
      {"an '@' in the password",
       {"http://user:p@ss@127.0.0.1:1"},
       "Unsupported proxy syntax in 'http://user:p@ss@127.0.0.1:1'",
       "Unsupported proxy syntax in 'http://***'"},
      {"the credentials quoted on their own",
       {"http://usr:P%40w@127.0.0.1:1"},
       "proxy said: usr / P@w / P%40w; user and Pw are other words",
       "proxy said: *** / *** / ***; user and Pw are other words"},
      {"several settings, one quoted",
       {"http://127.0.0.1:3128", "socks5://u:Sk9@127.0.0.1:1080"},
       "Could not resolve proxy: 'socks5://u:Sk9@127.0.0.1:1080'",
       "Could not resolve proxy: 'socks5://***@127.0.0.1:1080/'"},
      {"nothing to hide",
       {"http://127.0.0.1:3128"},
       "Failed to connect to 127.0.0.1 port 3128",
       "Failed to connect to 127.0.0.1 port 3128"},
      {"no settings", {}, "Failed to connect", "Failed to connect"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_urls_in(c.message, c.urls), c.shown) << c.name;
}

}  // namespace
}  // namespace ds::rpc
