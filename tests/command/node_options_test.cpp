// The command's node-side options, end to end against the node double: --mints-only, --rpc-timeout,
// --dry-run, and the URL schemes it refuses. A dry run needs no database.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "command/command_fixture.hpp"
#include "node_double/node_double.hpp"
#include "support/process.hpp"
#include "support/test_pki.hpp"
#include "support/tls_front.hpp"

namespace ds::backfill {
namespace {
using ds::testing::ProcessOptions;
using ds::testing::ProcessResult;
using ds::testing::run_process;
using ds::testing::TestPki;
using ds::testing::TlsFront;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using tools::NodeDouble;
using tools::NodeDoubleConfig;
using tools::Reply;
using namespace std::chrono_literals;

using testing::Environment;
using testing::kBinary;
using testing::start_node;

// The variables that name the trust an https node is checked against, all unset.
Environment no_trust_variables() {
  return {{"SSL_CERT_FILE", std::nullopt}, {"SSL_CERT_DIR", std::nullopt}, {"CURL_CA_BUNDLE", std::nullopt}};
}

ProcessResult dry_run(const std::string& rpc_url, std::vector<std::string> extra = {}, Environment env = {}) {
  std::vector<std::string> argv = {kBinary, "--rpc-url", rpc_url, "--dry-run"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  ProcessOptions options;
  options.env = {{"DATA_SERVICE_LOG", std::nullopt},
                 {"DATA_SERVICE_RPC_URL", std::nullopt},
                 {"DATA_SERVICE_DATABASE_URL", std::nullopt}};
  for (auto& [name, value] : env) options.env[name] = std::move(value);
  return run_process(argv, options);
}

TEST(NodeOptions, DryRunCountsWithoutADatabaseAndPrintsOneLine) {
  NodeDoubleConfig config;
  config.accounts.accounts = 300;
  config.accounts.non_mint_share = 0.2;
  config.accounts.malformed_share = 0.1;
  auto node = start_node(config);
  const auto stats = node->stats();
  const auto result = dry_run(node->url());
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out, fmt::format("Dry run: 300 accounts fetched, {} mints would be written, {} accounts skipped\n",
                                    stats.mints, 300 - stats.mints));
}

TEST(NodeOptions, DryRunWhoseFetchFailsExitsOne) {
  NodeDoubleConfig config;
  config.reply = Reply::fixed(503, "busy");
  auto node = start_node(config);
  const auto result = dry_run(node->url());
  EXPECT_EQ(result.status, 1);
  EXPECT_THAT(result.err, StartsWith("Error: failed to fetch program accounts for vmx_token_2022\n"));
  EXPECT_EQ(result.out, "");
}

// --mints-only adds one memcmp filter to the request and the node serves the mints alone; without
// it the request is the one the command always sent.
TEST(NodeOptions, MintsOnlyAsksTheNodeForMintsAlone) {
  NodeDoubleConfig config;
  config.accounts.accounts = 200;
  config.accounts.non_mint_share = 0.5;
  auto node = start_node(config);
  const auto all = dry_run(node->url());
  const auto mints = dry_run(node->url(), {"--mints-only"});
  ASSERT_EQ(all.status, 0) << all.err;
  ASSERT_EQ(mints.status, 0) << mints.err;
  const auto requests = node->requests();
  ASSERT_EQ(requests.size(), 2u);
  const std::string config_without =
      R"("encoding":"base64","dataSlice":null,"commitment":"confirmed","minContextSlot":0,"withContext":null,"sortResults":null})";
  EXPECT_EQ(
      requests[0].body,
      R"({"jsonrpc":"2.0","id":0,"method":"getProgramAccounts","params":["Tokenis9xgQh7yMRbNBnV6uFq7LANbuZJwebxWBWixf",{"filters":null,)" +
          config_without + "]}");
  EXPECT_EQ(
      requests[1].body,
      R"({"jsonrpc":"2.0","id":0,"method":"getProgramAccounts","params":["Tokenis9xgQh7yMRbNBnV6uFq7LANbuZJwebxWBWixf",{"filters":[{"memcmp":{"offset":213,"encoding":"base58","bytes":"2"}}],)" +
          config_without + "]}");
  const auto mint_count = std::to_string(node->stats().mints);
  EXPECT_THAT(all.out, StartsWith("Dry run: 200 accounts fetched, " + mint_count + " mints would be written"));
  EXPECT_EQ(mints.out, "Dry run: " + mint_count + " accounts fetched, " + mint_count +
                           " mints would be written, 0 accounts skipped\n");
}

// --rpc-timeout limits each attempt: a node that answers after 2 s fails a 1 s limit, with the
// transport's time-out, and passes a 3 s one. (That the limit is 30 s unless given is a
// configuration test.)
TEST(NodeOptions, RpcTimeoutLimitsEachAttempt) {
  NodeDoubleConfig config;
  config.accounts.accounts = 10;
  config.reply = Reply::generated().delayed(2s);
  auto node = start_node(config);
  struct Case {
    const char* limit;
    bool succeeds;
  };
  for (const Case c : {Case{"1", false}, Case{"3", true}}) {
    const auto started = std::chrono::steady_clock::now();
    const auto result = dry_run(node->url(), {"--rpc-timeout", c.limit});
    const auto took = std::chrono::steady_clock::now() - started;
    if (c.succeeds) {
      EXPECT_EQ(result.status, 0) << c.limit << result.err;
      EXPECT_THAT(result.out, StartsWith("Dry run: 10 accounts fetched")) << c.limit;
      EXPECT_GE(took, 2s) << c.limit;
    } else {
      EXPECT_EQ(result.status, 1) << c.limit;
      EXPECT_THAT(result.err, HasSubstr("error sending request for url")) << c.limit;
      EXPECT_THAT(result.err, HasSubstr("timed out")) << c.limit;
      EXPECT_GE(took, 900ms) << c.limit;
    }
  }
}

// A node behind TLS with a certificate from a private CA: reached when the operator names the CA
// (as curl and OpenSSL take it from the environment), refused otherwise; name and chain are always
// checked.
TEST(NodeOptions, AnHttpsNodeIsCheckedAgainstTheTrustTheOperatorNames) {
  const auto pki = TestPki::create(::testing::TempDir() + "/node-tls-pki");
  const auto other = TestPki::create(::testing::TempDir() + "/node-tls-other-pki", "another CA");
  NodeDoubleConfig config;
  config.accounts.accounts = 10;
  auto node = start_node(config);
  const TlsFront front(pki.cert_file, pki.key_file, node->port());
  // 127.0.0.2 is a loopback address the certificate does not name.
  const TlsFront unnamed(pki.cert_file, pki.key_file, node->port(), "127.0.0.2");
  const auto at = [](const TlsFront& tls, const char* host) { return fmt::format("https://{}:{}/", host, tls.port()); };
  const std::string untrusted = "SSL certificate problem: unable to get local issuer certificate";
  const struct {
    const char* name;
    std::string url;
    Environment env;
    const char* error;  // nullptr: the dry run goes through
  } cases[] = {
      {"the system store alone", at(front, "127.0.0.1"), {}, untrusted.c_str()},
      {"SSL_CERT_FILE", at(front, "127.0.0.1"), {{"SSL_CERT_FILE", pki.ca_file}}, nullptr},
      {"SSL_CERT_FILE, by host name", at(front, "localhost"), {{"SSL_CERT_FILE", pki.ca_file}}, nullptr},
      {"CURL_CA_BUNDLE", at(front, "127.0.0.1"), {{"CURL_CA_BUNDLE", pki.ca_file}}, nullptr},
      {"SSL_CERT_DIR", at(front, "127.0.0.1"), {{"SSL_CERT_DIR", pki.ca_dir}}, nullptr},
      {"SSL_CERT_FILE naming another CA",
       at(front, "127.0.0.1"),
       {{"SSL_CERT_FILE", other.ca_file}},
       untrusted.c_str()},
      // One variable names the trust of the node and of the database, whatever curl is told.
      {"SSL_CERT_FILE before CURL_CA_BUNDLE",
       at(front, "127.0.0.1"),
       {{"SSL_CERT_FILE", pki.ca_file}, {"CURL_CA_BUNDLE", other.ca_file}},
       nullptr},
      {"SSL_CERT_FILE naming another CA before CURL_CA_BUNDLE",
       at(front, "127.0.0.1"),
       {{"SSL_CERT_FILE", other.ca_file}, {"CURL_CA_BUNDLE", pki.ca_file}},
       untrusted.c_str()},
      {"an empty variable counts as unset",
       at(front, "127.0.0.1"),
       {{"SSL_CERT_FILE", ""}, {"CURL_CA_BUNDLE", pki.ca_file}},
       nullptr},
      {"a trusted certificate for another name",
       at(unnamed, "127.0.0.2"),
       {{"SSL_CERT_FILE", pki.ca_file}},
       "SSL: no alternative certificate subject name matches target host name '127.0.0.2'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = no_trust_variables();
    for (const auto& [name, value] : c.env) env[name] = value;
    const auto result = dry_run(c.url, {}, env);
    if (c.error == nullptr) {
      EXPECT_EQ(result.status, 0) << result.err;
      EXPECT_EQ(result.out, "Dry run: 10 accounts fetched, 10 mints would be written, 0 accounts skipped\n");
    } else {
      EXPECT_EQ(result.status, 1);
      EXPECT_THAT(result.err, HasSubstr(c.error));
    }
  }
  EXPECT_EQ(node->request_count(), 6u);
}

// A trust file that is no file of certificates (a pipe, which would hold the command up until a
// writer came, or a device that never ends) is refused before libcurl or libpq would open it, in
// words that name the variable, with the status of a start-up that failed.
TEST(NodeOptions, TrustFilesThatAreNoFilesAreRefusedAtTheStart) {
  const auto pki = TestPki::create(::testing::TempDir() + "/trust-files-pki");
  const auto dir = ::testing::TempDir() + "/trust-files";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir + "/certs");
  const auto fifo = dir + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Under the CA's own hash name, where a lookup of the node's issuer would open it.
  const auto hashed = std::filesystem::path(ds::testing::add_hashed_certificate(pki.ca_file, dir + "/certs"));
  const auto zero = hashed.parent_path() / (hashed.stem().string() + ".1");
  std::filesystem::create_symlink("/dev/zero", zero);
  NodeDoubleConfig config;
  config.accounts.accounts = 10;
  auto node = start_node(config);
  const TlsFront front(pki.cert_file, pki.key_file, node->port());
  const auto https = fmt::format("https://127.0.0.1:{}/", front.port());
  const std::vector<std::string> dry = {"--rpc-url", https, "--dry-run"};
  const std::vector<std::string> with_database = {"--rpc-url", https, "--database-url", "postgresql://u@127.0.0.1:1/x"};
  const struct {
    const char* name;
    std::vector<std::string> args;
    Environment env;
    std::string error;
  } cases[] = {
      {"SSL_CERT_FILE a pipe, for the node",
       dry,
       {{"SSL_CERT_FILE", fifo}},
       "build rpc client: SSL_CERT_FILE names " + fifo + ", which is a pipe, not a certificate file"},
      {"CURL_CA_BUNDLE a pipe",
       dry,
       {{"CURL_CA_BUNDLE", fifo}},
       "build rpc client: CURL_CA_BUNDLE names " + fifo + ", which is a pipe, not a certificate file"},
      {"/dev/zero in SSL_CERT_DIR, for the node",
       dry,
       {{"SSL_CERT_DIR", dir + "/certs"}},
       "build rpc client: SSL_CERT_DIR names " + zero.string() + ", which is a character device"},
      {"SSL_CERT_FILE a pipe, for the database",
       with_database,
       {{"SSL_CERT_FILE", fifo}},
       "Failed to create SSL connector: SSL_CERT_FILE names " + fifo + ", which is a pipe"},
      {"/dev/zero in SSL_CERT_DIR, for the database",
       with_database,
       {{"SSL_CERT_DIR", dir + "/certs"}},
       "Failed to create SSL connector: SSL_CERT_DIR names " + zero.string() + ", which is a character device"},
      {"sslrootcert a pipe",
       {"--rpc-url", https, "--database-url", "postgresql://u@127.0.0.1:1/x?sslrootcert=" + fifo},
       {},
       "Failed to create database connection pool: sslrootcert of the database URL names " + fifo},
      {"PGSSLROOTCERT /dev/zero",
       with_database,
       {{"PGSSLROOTCERT", "/dev/zero"}},
       "Failed to create database connection pool: PGSSLROOTCERT names /dev/zero, which is a character device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {kBinary};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ProcessOptions options;
    options.env = no_trust_variables();
    options.env["PGSSLROOTCERT"] = std::nullopt;
    options.env["DATA_SERVICE_RPC_URL"] = std::nullopt;
    options.env["DATA_SERVICE_DATABASE_URL"] = std::nullopt;
    for (const auto& [name, value] : c.env) options.env[name] = value;
    ds::testing::RunningProcess run(argv, options);
    const auto result = run.wait_for(60s);
    ASSERT_TRUE(result.has_value()) << "the command did not end within 60 s";
    EXPECT_EQ(result->status, 101) << result->err;
    EXPECT_THAT(result->err, HasSubstr(c.error));
  }
  EXPECT_EQ(node->request_count(), 0u);
  std::filesystem::remove_all(dir);
}

// Any other scheme, or none, is refused in the command's words before any connection: status 1.
TEST(NodeOptions, OnlyHttpAndHttpsUrlsAreTaken) {
  NodeDoubleConfig config;
  config.accounts.accounts = 10;
  auto node = start_node(config);
  const auto port = std::to_string(node->port());
  const std::string needed = "the node URL must start with http:// or https://";
  const struct {
    std::string url;
    std::string cause;
  } cases[] = {
      {"ftp://127.0.0.1:" + port + "/", needed + ", not ftp:// (ftp://127.0.0.1:" + port + "/)"},
      {"file:///etc/passwd", needed + ", not file:// (file://***)"},
      {"gopher://user:Secret7@127.0.0.1:" + port + "/key",
       needed + ", not gopher:// (gopher://***@127.0.0.1:" + port + "/***)"},
      // libcurl would have taken these for http and asked the node.
      {"127.0.0.1:" + port, needed + "; 127.0.0.1:" + port + "/ has no scheme"},
      {"localhost:" + port + "/v2/Secret7", needed + "; localhost:" + port + "/***/*** has no scheme"},
      {"http:/127.0.0.1:" + port, needed + "; 127.0.0.1:" + port + "/ has no scheme"},
      {"", needed + "; it is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto started = std::chrono::steady_clock::now();
    const auto result = dry_run(c.url);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err,
              "Error: failed to fetch program accounts for vmx_token_2022\n\nCaused by:\n    " + c.cause + "\n");
  }
  EXPECT_EQ(node->request_count(), 0u);
  // The scheme is read without regard to case.
  const auto upper = dry_run("HTTP://127.0.0.1:" + port);
  EXPECT_EQ(upper.status, 0) << upper.err;
}

}  // namespace
}  // namespace ds::backfill
