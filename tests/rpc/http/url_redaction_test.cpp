// What a node URL looks like in logs and messages.
#include "rpc/http/url_redaction.hpp"

#include <algorithm>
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

TEST(RedactUrl, HidesTheUserInfoWhateverTheSchemeIsCalled) {
  for (const char* url :
       {"HTTPS://alice:Pw7zz@node.example/", "Https://alice:Pw7zz@node.example/", "htps://alice:Pw7zz@node.example/",
        "https:/alice:Pw7zz@node.example/", "https:alice:Pw7zz@node.example/", "postgresql:/alice:Pw7zz@db/x"}) {
    const auto shown = redact_url(url);
    EXPECT_EQ(shown.find("Pw7zz"), std::string::npos) << url << " -> " << shown;
    EXPECT_EQ(shown.find("alice"), std::string::npos) << url << " -> " << shown;
  }
}

TEST(UrlSecrets, AreWhatTheShownUrlHidesInEveryFormItMayComeBackIn) {
  using Secrets = std::vector<std::string>;
  const struct {
    const char* url;
    Secrets secrets;
  } cases[] = {
      {"http://127.0.0.1:8899/", {}},
      {"https://node.example", {}},
      // The Basic credentials are the base64 of "alice:p@ss", decoded, without padding.
      {"https://alice:p%40ss@node.example/", {"YWxpY2U6cEBzcw", "p%40ss", "alice", "p@ss"}},
      {"https://node.example/v2/K%2Bey?api-key=Q1&flag#frag", {"K%2Bey", "flag", "frag", "K+ey", "Q1", "v2"}},
      {"HTTPS://bob@node.example/", {"Ym9iOg", "bob"}},
  };
  for (const auto& c : cases) {
    auto secrets = url_secrets(c.url);
    auto expected = c.secrets;
    std::sort(secrets.begin(), secrets.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(secrets, expected) << c.url;
  }
}

// What a provider's error may say back about the request it refused.
TEST(UrlSecrets, HideTheUrlsSecretsInTheNodesWords) {
  const UrlSecrets secrets({"https://alice:S3cr3tPass@node.example/v2/KEYABC123?api-key=KEYABC123"});
  const struct {
    const char* words;
    const char* shown;
  } cases[] = {
      {"invalid api key in /v2/KEYABC123?api-key=KEYABC123 (auth Basic YWxpY2U6UzNjcjN0UGFzcw==) for alice",
       "invalid api key in /***/***?api-key=*** (auth Basic ***==) for ***"},
      {"url https://alice:S3cr3tPass@node.example/v2/KEYABC123?api-key=KEYABC123 refused",
       "url https://***@node.example/***/***?api-key=*** refused"},
      {"user alice:S3cr3tPass, key prefixKEYABC123suffix", "user ***:***, key prefix***suffix"},
      // The short pieces only where they stand on their own.
      {"v2 of the API; malice; v22", "*** of the API; malice; v22"},
      {"nothing of the URL", "nothing of the URL"},
  };
  for (const auto& c : cases) EXPECT_EQ(secrets.hide_in(c.words), c.shown) << c.words;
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
