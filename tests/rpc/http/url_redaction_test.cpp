// What a node URL looks like in logs and messages.
#include "rpc/http/url_redaction.hpp"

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
      {"no scheme, as libcurl guesses it", "127.0.0.1:8899/v2/key", "http://127.0.0.1:8899/***/***"},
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

}  // namespace
}  // namespace ds::rpc
