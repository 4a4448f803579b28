/*
 * Encrypts and decrypts strings with AES-256-GCM, under a key derived from a random per-user key
 * file, the user and host account, and the machine id. Protect creates the key file when it is
 * missing; Unprotect only reads it. Both load and derive the key again on each call, so a blob
 * opens only while the file and all those identity values stay the same. A blob is laid out as
 * magic, nonce, tag and ciphertext, and the two functions must agree on that order.
 */
#include "platform/secret.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <cerrno>
#include <memory>

#include <fmt/core.h>

#include "base/file.h"
#include "base/text.h"
#include "platform/machine.h"

namespace veltrane::platform::secret {

namespace {

constexpr std::string_view kMagic = "VSB1";
// 32 bytes is both the AES-256 key size and the HMAC-SHA256 output size, so derive can write
// straight into a Key. 12 bytes is the default GCM nonce length, so no call sets it.
constexpr size_t kKeyLen = 32, kNonceLen = 12, kTagLen = 16;
using Key = std::array<unsigned char, kKeyLen>;

std::string hexDigest(std::string_view s) {
  unsigned char d[32];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), d, &n, EVP_sha256(), nullptr);
  std::string hex;
  // Eight digest bytes give 16 hex characters. Changing the length would change the key file's
  // name and orphan existing files.
  for (unsigned i = 0; i < 8; i++) hex += fmt::format("{:02x}", d[i]);
  return hex;
}

std::string machineId() {
  // The first non-empty id wins. If neither file yields one, the id is empty and derive goes on
  // without it.
  for (const char* f : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    if (auto r = file::ReadRegular(f, 256)) {
      std::string id(text::TrimSpace(*r));
      if (!id.empty()) return id;
    }
  }
  return "";
}

// Who the key belongs to: the Windows identity plus the host account running us.
std::string identity() {
  const Profile& p = Current();
  // These fields and their order feed the derived key, so changing either makes older blobs
  // unreadable. The names are lower-cased, so a change of case alone does not matter.
  return fmt::format("{}\n{}\n{}\n{}", p.userSid, text::ToLower(p.userName), ::geteuid(), text::ToLower(p.computerName));
}

std::string keyPath() {
  return Current().stateDir + "/secret/" + hexDigest(Current().userSid + "\n" + text::ToLower(Current().userName)) + ".key";
}

// Reads the key file, refusing one that is not ours alone.
Result<Key> readKey(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);  // a FIFO never waits
  if (fd < 0) return Fail(file::ErrnoError("打开密钥文件", path, errno));
  struct stat st {};
  Key k{};
  // The checks use the open descriptor, so the file examined is the file read. Mode 0600 passes;
  // 0640 fails because 0640 & 077 is 040.
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0 &&
            st.st_size == static_cast<off_t>(kKeyLen) && ::read(fd, k.data(), kKeyLen) == static_cast<ssize_t>(kKeyLen);
  ::close(fd);
  if (!ok) return Fail("密钥文件无效或不安全");
  return k;
}

// The user's key file, made once: a racing second maker loses the link and takes the winner's key.
Result<Key> loadKey(bool create) {
  std::string path = keyPath();
  auto k = readKey(path);
  // With create set, any read failure leads on to making a key. An unusable file already at the
  // path is not replaced: link reports EEXIST and the final readKey returns the error.
  if (k || !create) return k;
  std::string dir = Current().stateDir + "/secret";
  if (auto st = file::MkdirAll(dir, 0700); !st) return Fail(st.error());
  Key fresh{};
  if (RAND_bytes(fresh.data(), kKeyLen) != 1) return Fail("随机数生成失败");
  std::string tmp = fmt::format("{}.{}.tmp", path, ::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(file::ErrnoError("创建密钥文件", tmp, errno));
  // The key is complete and synced before link gives it its real name, so no reader finds a
  // partial file there.
  bool wrote = file::WriteAll(fd, std::string_view(reinterpret_cast<char*>(fresh.data()), kKeyLen)) && ::fsync(fd) == 0;
  ::close(fd);
  // link fails if the name exists, where rename would replace a key that earlier blobs depend on.
  int linked = wrote ? ::link(tmp.c_str(), path.c_str()) : -1;
  // Saved now because the unlink below can change errno.
  int err = errno;
  ::unlink(tmp.c_str());
  if (!wrote) return Fail("写入密钥文件失败");
  if (linked != 0 && err != EEXIST) return Fail(file::ErrnoError("创建密钥文件", path, err));
  return readKey(path);
}

// The working key: the file's random bytes bound to this user and this machine.
Key derive(const Key& fileKey) {
  std::string info = "veltrane secret v1\n" + identity() + "\n" + machineId();
  Key out{};
  unsigned int n = 0;
  HMAC(EVP_sha256(), fileKey.data(), kKeyLen, reinterpret_cast<const unsigned char*>(info.data()), info.size(),
       out.data(), &n);
  return out;
}

using Ctx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

}  // namespace

Result<std::string> Protect(std::string_view plain) {
  auto fk = loadKey(true);
  if (!fk) return Fail(fk.error());
  Key key = derive(*fk);
  std::string out(kMagic);
  // Sized before the pointers into it are taken, since a later resize could move the buffer. Five
  // bytes of plain text give 4 + 12 + 16 + 5 = 37, with the ciphertext from offset 32.
  out.resize(kMagic.size() + kNonceLen + kTagLen + plain.size());
  auto* nonce = reinterpret_cast<unsigned char*>(out.data() + kMagic.size());
  auto* tag = nonce + kNonceLen;
  auto* ct = tag + kTagLen;
  if (RAND_bytes(nonce, kNonceLen) != 1) return Fail("随机数生成失败");
  Ctx c(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  // The update with a null output feeds the magic as additional authenticated data; Unprotect must
  // supply the same bytes. The tag exists only after the final call.
  bool ok = c && EVP_EncryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) == 1 &&
            EVP_EncryptUpdate(c.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(kMagic.data()),
                              static_cast<int>(kMagic.size())) == 1 &&
            EVP_EncryptUpdate(c.get(), ct, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                              static_cast<int>(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(c.get(), ct + len, &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, kTagLen, tag) == 1;
  if (!ok) return Fail("加密失败");
  return out;
}

Result<std::string> Unprotect(std::string_view blob) {
  // Exactly 32 bytes is valid and stands for an empty plain text. This check also keeps the ctLen
  // subtraction from wrapping.
  if (blob.size() < kMagic.size() + kNonceLen + kTagLen || blob.substr(0, kMagic.size()) != kMagic)
    return Fail("数据无效", Errc::kInvalid);
  // No key is made here, since a fresh one could not open an existing blob.
  auto fk = loadKey(false);
  if (!fk) return Fail(fk.error());
  Key key = derive(*fk);
  auto* nonce = reinterpret_cast<const unsigned char*>(blob.data() + kMagic.size());
  const unsigned char* tag = nonce + kNonceLen;
  const unsigned char* ct = tag + kTagLen;
  size_t ctLen = blob.size() - kMagic.size() - kNonceLen - kTagLen;
  std::string plain(ctLen, '\0');
  Ctx c(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  // The tag must be set before the final call, which compares it. Until that succeeds plain holds
  // unverified bytes, so it is returned only when ok is true.
  bool ok = c && EVP_DecryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) == 1 &&
            EVP_DecryptUpdate(c.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(kMagic.data()),
                              static_cast<int>(kMagic.size())) == 1 &&
            EVP_DecryptUpdate(c.get(), reinterpret_cast<unsigned char*>(plain.data()), &len, ct,
                              static_cast<int>(ctLen)) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, kTagLen, const_cast<unsigned char*>(tag)) == 1 &&
            EVP_DecryptFinal_ex(c.get(), reinterpret_cast<unsigned char*>(plain.data()) + len, &len) == 1;
  if (!ok) return Fail("数据无效或不属于当前用户", Errc::kInvalid);
  return plain;
}

}  // namespace veltrane::platform::secret
