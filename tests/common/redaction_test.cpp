// Hiding secrets in texts, and finding the user info of a URL whatever its scheme is called.
#include "common/redaction.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ds {
namespace {

TEST(HideSecrets, ShortSecretsOnlyWhereTheyStandAlone) {
  const struct {
    const char* text;
    std::vector<std::string> secrets;
    const char* shown;
  } cases[] = {
      // A password "12" is not the start of an address or a port.
      {"connection to 127.0.0.1 port 5412 failed", {"12"}, "connection to 127.0.0.1 port 5412 failed"},
      {"password 12 refused for 127.0.0.12", {"12"}, "password *** refused for 127.0.0.***"},
      {"key=k3y; kk3yy", {"k3y"}, "key=***; kk3yy"},
      // From eight characters on a secret is hidden wherever it is, inside other words too.
      {"api-keyS3cr3tKey1x", {"S3cr3tKey1"}, "api-key***x"},
      // Stretches of several secrets, overlapping or side by side, become one replacement.
      {"[abcdefghijkl]", {"abcdefgh", "efghijkl"}, "[***]"},
      {"a b", {"a", "b"}, "*** ***"},
      {"a,b", {"a", "b"}, "***,***"},
      // A secret holding the replacement brings no piece back.
      {"x ***Hunter2 y", {"***Hunter2"}, "x *** y"},
      {"nothing here", {"", "absent-secret"}, "nothing here"},
  };
  for (const auto& c : cases) EXPECT_EQ(hide_secrets(c.text, c.secrets, "***"), c.shown) << c.text;
}

TEST(FindUserInfo, ReadsTheUserInfoWhateverTheSchemeIsCalled) {
  using Found = std::vector<UserInfo>;
  const struct {
    const char* url;
    Found found;
  } cases[] = {
      {"postgresql://u:S3cret@db/x", {{"u", "S3cret"}}},
      {"POSTGRESQL://u:S3cret@db/x", {{"u", "S3cret"}}},
      {"Postgres://u:S3cret@db/x", {{"u", "S3cret"}}},
      {"postgresq://u:S3cret@db/x", {{"u", "S3cret"}}},
      {"postgresql:/u:S3cret@db/x", {{"u", "S3cret"}}},
      {"pgsql://u:S3cret@db/x", {{"u", "S3cret"}}},
      {"  HTTPS://node:K3y@rpc.example/", {{"node", "K3y"}}},
      // No slash after the colon: the name may be the scheme or the user.
      {"postgresql:u:S3cret@db/x", {{"postgresql", "u:S3cret"}, {"u", "S3cret"}}},
      {"u:S3cret@db:5432", {{"u", "S3cret"}, {"S3cret", ""}}},
      // An unescaped "@" or "/" in the password: libpq's reading and the writer's.
      {"postgresql://u:p@ss@db/x", {{"u", "p"}, {"u", "p@ss"}}},
      {"postgresql://u:pa/ss@db/x", {{"u", "pa/ss"}}},
      {"https://user@node/", {{"user", ""}}},
      {"https://node/v2/key", {}},
      {"host=db password=x", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(find_user_info(c.url), c.found) << c.url;
}

TEST(AfterUrlScheme, PassesTheSchemeItsColonAndItsSlashes) {
  const struct {
    const char* text;
    std::size_t at;
  } cases[] = {
      {"pgsql://h", 8}, {"POSTGRESQL:/h", 12}, {"https:h", 6}, {" x+y.z-1:///h", 12}, {"host=db user=x", 0},
      {"1http://h", 0}, {"://h", 0},           {"http", 0},    {"ht tp://h", 0},      {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(after_url_scheme(c.text), c.at) << c.text;
}

}  // namespace
}  // namespace ds
