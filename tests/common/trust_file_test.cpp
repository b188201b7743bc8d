// Reading the certificate files an operator names: regular files of bounded size only, and nothing
// that could hold the command up (a pipe without a writer, a device that never ends).
#include "common/trust_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ds {
namespace {
namespace fs = std::filesystem;
using ::testing::HasSubstr;

class TrustFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string name = (fs::temp_directory_path() / "trust-file-XXXXXX").string();
    ASSERT_NE(::mkdtemp(name.data()), nullptr);
    dir_ = name;
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path file(const std::string& name, const std::string& text) const {
    std::ofstream(dir_ / name, std::ios::binary) << text;
    return dir_ / name;
  }

  fs::path dir_;
};

TEST_F(TrustFileTest, OnlyARegularFileOfBoundedSizeIsRead) {
  const auto ca = file("ca.pem", "-----BEGIN CERTIFICATE-----\nA\n");
  const auto pipe = dir_ / "pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const auto large = dir_ / "large.pem";
  {
    // Sparse: its size is past the bound without the disk holding it.
    std::ofstream(large, std::ios::binary).put('x');
    fs::resize_file(large, kMostTrustFileBytes + 1);
  }
  fs::create_symlink(ca, dir_ / "link.pem");
  const struct {
    std::string path;
    std::string error;  // empty: read
  } cases[] = {
      {ca.string(), ""},
      {(dir_ / "link.pem").string(), ""},
      {pipe.string(), "which is a pipe, not a certificate file"},
      {"/dev/zero", "which is a character device, not a certificate file"},
      {dir_.string(), "which is a directory, not a certificate file"},
      {large.string(),
       fmt::format("which holds {} bytes, more than a file of certificates may (16 MiB)", kMostTrustFileBytes + 1)},
      {(dir_ / "missing.pem").string(), "which cannot be read: No such file or directory"},
  };
  for (const auto& c : cases) {
    std::string pem = "before\n";
    const auto read = append_trust_file(pem, c.path, "SSL_CERT_FILE");
    if (c.error.empty()) {
      ASSERT_TRUE(read.has_value()) << c.path << ": " << read.error().message();
      EXPECT_EQ(pem, "before\n-----BEGIN CERTIFICATE-----\nA\n\n") << c.path;
    } else {
      ASSERT_FALSE(read.has_value()) << c.path;
      EXPECT_EQ(read.error().message(), fmt::format("SSL_CERT_FILE names {}, {}", c.path, c.error));
      EXPECT_EQ(pem, "before\n") << c.path;
    }
  }
  std::string pem;
  EXPECT_TRUE(
      append_trust_file(pem, (dir_ / "missing.pem").string(), "the system's CA file", MissingTrustFile::AddsNothing));
  EXPECT_EQ(pem, "");
}

TEST_F(TrustFileTest, TheTrustAsAWholeIsBounded) {
  // With the line feed each one ends with, four of these make the whole bound.
  const auto big = file("big.pem", std::string(kMostTrustFileBytes - 1, 'c'));
  std::string pem;
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(append_trust_file(pem, big.string(), "SSL_CERT_FILE")) << i;
  const auto fifth = append_trust_file(pem, big.string(), "SSL_CERT_FILE");
  ASSERT_FALSE(fifth.has_value());
  EXPECT_THAT(fifth.error().message(), HasSubstr("more than a file of certificates may (64 MiB)"));
}

// A hashed directory adds its certificates in name order; what is not a certificate's name is
// passed over, an entry that is gone adds nothing, and one that is not a file is refused.
TEST_F(TrustFileTest, HashedDirectoriesAddTheirCertificatesAndRefuseWhatIsNoFile) {
  const auto certs = dir_ / "certs";
  const auto others = dir_ / "others";
  fs::create_directories(certs);
  fs::create_directories(others);
  std::ofstream(certs / "0123abcd.1") << "second";
  std::ofstream(certs / "0123abcd.0") << "first";
  std::ofstream(certs / "0123abcd.r0") << "a revocation list";
  std::ofstream(certs / "README") << "not a certificate";
  fs::create_symlink(dir_ / "gone.pem", certs / "ffffffff.0");
  std::ofstream(others / "deadbeef.0") << "third";
  const auto directories = fmt::format("{}:{}:{}", certs.string(), (dir_ / "missing").string(), others.string());
  std::string pem;
  const auto read = append_trust_directories(pem, directories, "SSL_CERT_DIR");
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(pem, "first\nsecond\nthird\n");

  for (const auto& [name, target] : {std::pair{"aaaaaaaa.0", "/dev/zero"}, std::pair{"bbbbbbbb.0", "pipe"}}) {
    SCOPED_TRACE(name);
    const auto bad = dir_ / "bad";
    fs::remove_all(bad);
    fs::create_directories(bad);
    if (std::string_view(target) == "pipe") {
      ASSERT_EQ(::mkfifo((bad / name).c_str(), 0600), 0);
    } else {
      fs::create_symlink(target, bad / name);
    }
    std::string more;
    const auto refused = append_trust_directories(more, bad.string(), "SSL_CERT_DIR");
    ASSERT_FALSE(refused.has_value());
    EXPECT_THAT(refused.error().message(),
                HasSubstr(fmt::format("SSL_CERT_DIR names {}, which is a", (bad / name).string())));
  }
}

}  // namespace
}  // namespace ds
