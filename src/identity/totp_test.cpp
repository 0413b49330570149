#include "src/identity/totp.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "src/base/files.h"
#include "src/base/ids.h"
#include "tests/support/traced_files.h"

namespace tarnwick::identity {
namespace {

// The SHA-1 seed of RFC 6238's test vectors, "12345678901234567890", in base32.
constexpr std::string_view kSeed = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";

TEST(TOTP, RFC6238Vectors) {
  struct Case {
    int64_t unix;
    const char* code;  // the last six digits of the RFC's eight-digit values
  } cases[] = {{59, "287082"},         {1111111109, "081804"}, {1111111111, "050471"},
               {1234567890, "005924"}, {2000000000, "279037"}, {20000000000, "353130"}};
  auto key = base32Decode(kSeed);
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, "12345678901234567890");
  for (const auto& c : cases) {
    EXPECT_EQ(totpCode(*key, static_cast<uint64_t>(c.unix / 30)), c.code) << c.unix;
    EXPECT_TRUE(validTOTP(kSeed, c.code, base::Time::FromUnix(c.unix))) << c.unix;
  }
}

TEST(TOTP, WindowIsOneStepEitherSide) {
  auto key = *base32Decode(kSeed);
  const int64_t now = 1700000015;
  const uint64_t step = now / 30;
  const base::Time at = base::Time::FromUnix(now);
  EXPECT_TRUE(validTOTP(kSeed, totpCode(key, step - 1), at));
  EXPECT_TRUE(validTOTP(kSeed, totpCode(key, step + 1), at));
  EXPECT_FALSE(validTOTP(kSeed, totpCode(key, step - 2), at));
  EXPECT_FALSE(validTOTP(kSeed, totpCode(key, step + 2), at));
}

TEST(TOTP, SecretAndCodeShapes) {
  auto key = *base32Decode(kSeed);
  const base::Time at = base::Time::FromUnix(1700000015);
  const std::string code = totpCode(key, 1700000015 / 30);
  // The secret in lower case with blanks inside works like the issued one.
  EXPECT_TRUE(validTOTP("  gezd gnbv gy3t qojq gezd gnbv gy3t qojq ", code, at));
  EXPECT_FALSE(validTOTP(kSeed, code.substr(0, 5), at));
  EXPECT_FALSE(validTOTP(kSeed, code.substr(0, 3) + " " + code.substr(3, 3), at));
  EXPECT_FALSE(validTOTP(kSeed, " " + code, at));  // callers trim; the check itself does not
  EXPECT_FALSE(validTOTP("", code, at));
  EXPECT_FALSE(validTOTP("not base32!", code, at));
  EXPECT_FALSE(validTOTP("GEZDGNBVGY3TQOJQ=", code, at));
}

TEST(TOTP, NewSecretIsBase32Of20Bytes) {
  auto s = newTOTPSecret();
  ASSERT_TRUE(s);
  ASSERT_EQ(s->size(), 32u);
  for (char c : *s) EXPECT_TRUE((c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7')) << c;
  EXPECT_EQ(base32Decode(*s)->size(), 20u);
  EXPECT_NE(*newTOTPSecret(), *s);
}

TEST(TOTP, ProvisioningURI) {
  EXPECT_EQ(otpauthURI("a.b+c d@example.com", "ABC"),
            "otpauth://totp/Tarnwick:a.b%2Bc+d%40example.com?secret=ABC&issuer=Tarnwick&digits=6"
            "&period=30");
}

TEST(TOTP, SecretsAreSealedAtRest) {
  auto dir = std::filesystem::temp_directory_path() / ("totp-" + base::RandomHex(6));
  const std::string key_path = (dir / "secrets" / kTOTPKeyFile).string();
  const std::string secret = *newTOTPSecret();

  // Opening a plain secret needs no key and creates none.
  auto plain = openTOTPSecret(key_path, secret, "admin-1");
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, secret);
  EXPECT_FALSE(base::FileExists(key_path));

  auto sealed = sealTOTPSecret(key_path, secret, "admin-1");
  ASSERT_TRUE(sealed) << sealed.error().text();
  EXPECT_EQ(sealed->rfind("enc:v1:", 0), 0u);
  EXPECT_EQ(sealed->find(secret), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(key_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);

  auto opened = openTOTPSecret(key_path, *sealed, "admin-1");
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ(*opened, secret);
  EXPECT_NE(*sealTOTPSecret(key_path, secret, "admin-1"), *sealed);  // fresh nonce each time

  EXPECT_FALSE(openTOTPSecret(key_path, *sealed, "admin-2"));  // bound to its identity
  std::string tampered = *sealed;
  tampered[tampered.size() - 3] = tampered[tampered.size() - 3] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(openTOTPSecret(key_path, tampered, "admin-1"));
  EXPECT_FALSE(openTOTPSecret(key_path, "enc:v1:short", "admin-1"));
  EXPECT_FALSE(openTOTPSecret((dir / "elsewhere.key").string(), *sealed, "admin-1"));
  std::filesystem::remove_all(dir);
}

// A crash between creating the key file and writing it leaves an empty file: it counts as absent,
// so one-time codes can still be set up. A file of the wrong size may have sealed secrets behind
// it and is refused with its name.
TEST(TOTP, EmptyKeyFileIsReplacedAndAShortOneRefused) {
  auto dir = std::filesystem::temp_directory_path() / ("totp-" + base::RandomHex(6));
  std::filesystem::create_directories(dir);
  const std::string key_path = (dir / kTOTPKeyFile).string();
  ASSERT_TRUE(base::WriteFileInPlace(key_path, "", 0600));
  const std::string secret = *newTOTPSecret();
  auto sealed = sealTOTPSecret(key_path, secret, "admin-1");
  ASSERT_TRUE(sealed) << sealed.error().text();
  EXPECT_EQ(base::ReadFile(key_path)->size(), 32u);
  EXPECT_EQ(*openTOTPSecret(key_path, *sealed, "admin-1"), secret);

  const std::string short_path = (dir / "short.key").string();
  ASSERT_TRUE(base::WriteFileInPlace(short_path, "0123456789", 0600));
  auto refused = sealTOTPSecret(short_path, secret, "admin-1");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find(short_path), std::string::npos) << refused.error().text();
  EXPECT_EQ(*base::ReadFile(short_path), "0123456789");
  std::filesystem::remove_all(dir);
}

// A new key reaches the disk under its temporary name before it is put in place (by a link, so
// that a key another process created meanwhile is never replaced; over an empty file by a
// rename), and the directory is flushed after that.
TEST(TOTP, ANewKeyIsFlushedThenPutInPlaceThenItsDirectoryFlushed) {
  auto dir = std::filesystem::temp_directory_path() / ("totp-" + base::RandomHex(6));
  std::filesystem::create_directories(dir);
  const std::string secret = *newTOTPSecret();
  for (bool empty_file : {false, true}) {
    SCOPED_TRACE(empty_file ? "over an empty file" : "no file");
    const std::string key_path = (dir / (empty_file ? "empty.key" : kTOTPKeyFile)).string();
    if (empty_file) {
      ASSERT_TRUE(base::WriteFileInPlace(key_path, "", 0600));
    }
    std::vector<std::string> calls;
    base::Result<std::string> sealed = base::Error("not sealed");
    {
      tarnwick::testing::TracedFileCalls traced;
      sealed = sealTOTPSecret(key_path, secret, "admin-1");
      calls = traced.Calls();
    }
    ASSERT_TRUE(sealed) << sealed.error().text();
    ASSERT_EQ(calls.size(), 3u) << ::testing::PrintToString(calls);
    ASSERT_TRUE(calls[0].starts_with("sync " + dir.string() + "/.")) << calls[0];
    const std::string tmp = calls[0].substr(5);
    EXPECT_EQ(calls[1], (empty_file ? "rename " : "link ") + tmp + " " + key_path);
    EXPECT_EQ(calls[2], "sync " + dir.string());
    EXPECT_EQ(base::ReadFile(key_path)->size(), 32u);
    EXPECT_FALSE(base::FileExists(tmp));
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tarnwick::identity
