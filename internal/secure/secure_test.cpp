/*
 * Runs the token store against a fake machine whose data directory is C:\h, checking both what
 * LoadToken returns and the bytes and mode of the host file behind it. Each test gets a new
 * fixture, so no token carries over. Unreadable content, a different user and a cleared file must
 * all look the same to a caller: an empty token.
 */
#include "internal/secure/secure.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "testing/fake_machine.h"

namespace veltrane::secure {
namespace {

class SecureTest : public ::testing::Test {
 protected:
  SecureTest() { m.SetEnv("VELTRANE_HOME", R"(C:\h)"); }
  std::string hostFile() const { return m.Host(R"(C:\h\token.dat)"); }
  std::string fileText() const {
    std::string out;
    if (FILE* f = std::fopen(hostFile().c_str(), "rb")) {
      char buf[4096];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
      std::fclose(f);
    }
    return out;
  }
  testing::FakeMachine m;
};

TEST_F(SecureTest, StoresTheTrimmedTokenProtectedAndPrivate) {
  ASSERT_TRUE(SaveToken("  tok-secret-value\n"));
  EXPECT_EQ(LoadToken(), "tok-secret-value");
  std::string onDisk = fileText();
  EXPECT_FALSE(onDisk.empty());
  EXPECT_EQ(onDisk.find("tok"), std::string::npos);
  EXPECT_EQ(onDisk.find('\n'), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(hostFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A blank token is refused and the stored one stays.
  auto blank = SaveToken(" \t\n");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().text(), "内容不能为空");
  EXPECT_EQ(LoadToken(), "tok-secret-value");

  // Two saves of one token differ on disk (fresh nonce), both load.
  ASSERT_TRUE(SaveToken("tok-secret-value"));
  EXPECT_NE(fileText(), onDisk);
  EXPECT_EQ(LoadToken(), "tok-secret-value");
}

TEST_F(SecureTest, UnreadableFilesLoadAsLoggedOut) {
  ASSERT_TRUE(SaveToken("tok"));
  std::string good = fileText();
  std::string damaged = good;
  // Always changes the character, since an 'A' becomes 'B', and keeps the length.
  damaged[good.size() / 2] = damaged[good.size() / 2] == 'A' ? 'B' : 'A';
  for (std::string content : {std::string("tok"), std::string("not base64 !!"), std::string("===="),
                              std::string(""), damaged, std::string("VlNCMQ==")}) {
    SCOPED_TRACE(content);
    // Written anew each round, as LoadToken keeps an unreadable file aside.
    m.Write(R"(C:\h\token.dat)", content);
    EXPECT_EQ(LoadToken(), "");
  }

  // Another user's blob, on the same machine.
  m.Write(R"(C:\h\token.dat)", good);
  // Loading it first shows that the blob is good, so the failure after SetUser comes from the user
  // alone.
  EXPECT_EQ(LoadToken(), "tok");
  m.SetUser("other", "S-1-5-21-1-2-3-1002");
  EXPECT_EQ(LoadToken(), "");
}

TEST_F(SecureTest, ClearTokenIsIdempotent) {
  ASSERT_TRUE(SaveToken("tok"));
  EXPECT_TRUE(ClearToken());
  EXPECT_EQ(LoadToken(), "");
  // Nothing is left to remove, which still counts as success.
  EXPECT_TRUE(ClearToken());
}

}  // namespace
}  // namespace veltrane::secure
