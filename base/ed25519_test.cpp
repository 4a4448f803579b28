/*
 * Signs a message with the host's openssl tool and expects Verify to accept it, then to refuse it
 * once the message, the signature or a length is changed.
 */
#include "base/ed25519.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "testing/host_tool.h"
#include "testing/temp_dir.h"

namespace veltrane::ed25519 {
namespace {

// openssl makes the key and the signature; the check here must agree with it.
TEST(Ed25519, AgreesWithOpenSSL) {
  testing::TempDir dir;
  std::string key = dir.Join("k.pem"), msg = dir.Join("m");
  testing::HostOutput("openssl genpkey -algorithm ed25519 -out " + testing::ShellQuote(key));
  testing::HostOutput("printf 'channel\\n2.0' > " + testing::ShellQuote(msg));
  // The DER form ends in the 32 raw key bytes, so tail drops the header before them; base64
  // carries the binary through as text.
  auto pub = base64::Decode(testing::HostOutput("openssl pkey -in " + testing::ShellQuote(key) + " -pubout -outform DER | tail -c 32 | base64 -w0"));
  auto sig = base64::Decode(testing::HostOutput("openssl pkeyutl -sign -inkey " + testing::ShellQuote(key) + " -rawin -in " + testing::ShellQuote(msg) + " | base64 -w0"));
  ASSERT_TRUE(pub && sig);
  ASSERT_EQ(pub->size(), kPublicKeySize);
  EXPECT_TRUE(Verify(*pub, "channel\n2.0", *sig));
  EXPECT_FALSE(Verify(*pub, "channel\n2.1", *sig));
  std::string flipped = *sig;
  // One flipped bit keeps the length at 64, so the refusal comes from the signature check itself.
  flipped[10] = static_cast<char>(flipped[10] ^ 0x20);
  EXPECT_FALSE(Verify(*pub, "channel\n2.0", flipped));
  EXPECT_FALSE(Verify(*pub, "channel\n2.0", sig->substr(0, 63)));
  EXPECT_FALSE(Verify(pub->substr(1), "channel\n2.0", *sig));
}

}  // namespace
}  // namespace veltrane::ed25519
