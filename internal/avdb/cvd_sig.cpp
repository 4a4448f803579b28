/*
 * Decides whether a database file carries the publisher's signature. verifyCVDFrom reads the
 * header, hashes the body with cvdBodyMD5, compares that with the header's MD5 and then with what
 * decodeCVDSig gets from the signature by modular exponentiation in OpenSSL bignums. The key is
 * process-wide state behind a mutex: SetCVDPublicKey must have stored one before a check can pass,
 * and each decode works on its own copy.
 */
#include "internal/avdb/cvd.h"

#include <openssl/bn.h>

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>

#include <fmt/core.h>

#include "base/digest.h"
#include "base/mutex.h"
#include "base/text.h"
#include "platform/fs.h"
#include "platform/fs_bounded.h"

namespace veltrane::av::db {
namespace {

constexpr size_t kSigReadChunk = 64 << 10;
constexpr size_t kMD5Bytes = 16;
// The publisher's exponent when a key names none.
constexpr std::string_view kDefaultExponent = "100001027";
// Opens the messages that refuse a file. Read errors and lack of memory go without it, so the two
// sorts can be told apart.
constexpr std::string_view kRefused = "病毒库未通过校验：";

using bnPtr = std::unique_ptr<BIGNUM, decltype(&BN_free)>;
bnPtr newBN() { return bnPtr(BN_new(), BN_free); }

// Modulus and exponent belong together: they are written and copied under one hold of mu, so a
// decode cannot pair the modulus of one key with the exponent of another.
struct publicKey {
  Mutex mu;
  std::string modulus, exponent GUARDED_BY(mu);  // decimal; empty: none set
};
publicKey& key() {
  static publicKey k;
  return k;
}

bool isDecimal(std::string_view s) {
  // The length limit bounds the cost of the conversion and of the exponentiation.
  if (s.empty() || s.size() > 2000) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// A decimal above 1, or nothing.
bnPtr decimalBN(const std::string& s) {
  BIGNUM* raw = nullptr;
  // BN_dec2bn returns how many characters it took, so equality with the size means that the entire
  // string was read. raw may still be null here, which BN_free accepts.
  if (!isDecimal(s) || BN_dec2bn(&raw, s.c_str()) != static_cast<int>(s.size())) {
    BN_free(raw);
    return bnPtr(nullptr, BN_free);
  }
  bnPtr v(raw, BN_free);
  // An exponent of 1 would hand the signature back unchanged, and a modulus of 1 would turn every
  // value into 0.
  if (BN_is_zero(v.get()) || BN_is_one(v.get())) return bnPtr(nullptr, BN_free);
  return v;
}

// The publisher's 64 symbols; the first character of a signature is its lowest six bits.
int sigDigit(char c) {
  if (c >= 'a' && c <= 'z') return c - 'a';
  if (c >= 'A' && c <= 'Z') return c - 'A' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

Error refused(std::string_view why) { return Error(std::string(kRefused) + std::string(why)); }

// The fields of the header line ("ClamAV-VDB:..."), or none when the header has no such line.
std::vector<std::string> headFields(std::string_view head) {
  for (std::string_view piece : text::Split(head, "\n")) {
    piece = text::TrimSpace(piece);
    if (!text::HasPrefix(piece, "ClamAV-VDB:")) continue;
    std::vector<std::string> out;
    for (std::string_view f : text::Split(piece, ":")) out.emplace_back(f);
    return out;
  }
  return {};
}

}  // namespace

// Every byte after the header, as lower-case MD5 hex.
Result<std::string> cvdBodyMD5(const ReadAtFn& readAt) {
  Digest d = Digest::MD5();
  std::string buf(kSigReadChunk, '\0');
  for (int64_t off = kCvdHeadSize;;) {
    auto n = readAt(buf.data(), buf.size(), off);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    d.Update(std::string_view(buf.data(), *n));
    off += static_cast<int64_t>(*n);
  }
  return d.HexFinal();
}

Status SetCVDPublicKey(std::string_view spec) {
  spec = text::TrimSpace(spec);
  if (spec.empty()) {
    MutexLock lk(key().mu);
    key().modulus.clear();
    key().exponent.clear();
    return Ok();
  }
  std::string modulus(spec), exponent(kDefaultExponent);
  if (size_t colon = spec.find(':'); colon != std::string_view::npos) {
    modulus = std::string(spec.substr(0, colon));
    // Split at the first colon, so "9:3:3" leaves "3:3", which is no decimal. In "12:" the
    // exponent is empty and refused; the default applies only without a colon.
    exponent = std::string(spec.substr(colon + 1));
  }
  // Both parts are tested before anything is stored, which is how a refusal keeps the old key.
  if (!decimalBN(modulus) || !decimalBN(exponent)) return Fail("病毒库公钥格式不对：应为十进制的“模数:指数”");
  MutexLock lk(key().mu);
  key().modulus = std::move(modulus);
  key().exponent = std::move(exponent);
  return Ok();
}

Result<std::string> decodeCVDSig(std::string_view dsig) {
  std::string modulus, exponent;
  {
    // Copied out so that the slow arithmetic runs without holding the lock.
    MutexLock lk(key().mu);
    modulus = key().modulus;
    exponent = key().exponent;
  }
  if (modulus.empty()) return Fail(refused("本程序没有配置发布方公钥"));
  bnPtr n = decimalBN(modulus), e = decimalBN(exponent), c = newBN(), p = newBN();
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
  if (!n || !e || !c || !p || !ctx) return Fail("out of memory");
  if (dsig.empty()) return Fail(refused("文件头缺少数字签名"));
  // The last character is the most significant digit.
  for (size_t i = dsig.size(); i-- > 0;) {
    int d = sigDigit(dsig[i]);
    // The scan runs from the end, so of several bad characters the last is reported, by its place
    // counted from 1 at the front.
    if (d < 0) return Fail(refused(fmt::format("数字签名含非法字符（第 {} 个）", i + 1)));
    // Six bits per symbol: "ab" starts with b = 1, then 1 * 64 + 0 = 64. Trailing "a" symbols are
    // leading zeros and change nothing.
    if (!BN_lshift(c.get(), c.get(), 6) || !BN_add_word(c.get(), static_cast<BN_ULONG>(d))) return Fail("out of memory");
  }
  if (!BN_mod_exp(p.get(), c.get(), e.get(), n.get(), ctx.get())) return Fail(refused("数字签名无法按发布方公钥解开"));
  // The signed value is the MD5 itself: anything wider is not a signature of one.
  std::array<unsigned char, kMD5Bytes> plain{};
  // The padded form keeps leading zero bytes: a result of 1 becomes 31 zeros and a 1.
  if (BN_num_bytes(p.get()) > static_cast<int>(kMD5Bytes) ||
      BN_bn2binpad(p.get(), plain.data(), static_cast<int>(plain.size())) < 0)
    return Fail(refused("数字签名与发布方公钥不符"));
  std::string hex;
  for (unsigned char b : plain) hex += fmt::format("{:02x}", b);
  return hex;
}

Status verifyCVDFrom(const ReadAtFn& readAt) {
  std::string head(kCvdHeadSize, '\0');
  size_t got = 0;
  while (got < kCvdHeadSize) {
    auto n = readAt(head.data() + got, kCvdHeadSize - got, static_cast<int64_t>(got));
    if (!n) return Fail(n.error().Wrap("读 cvd 头失败"));
    if (*n == 0) break;
    got += *n;
  }
  if (got < kCvdHeadSize) return Fail(refused("文件不足 512 字节的文件头"));
  std::vector<std::string> f = headFields(head);
  if (f.empty()) return Fail(refused("文件头不是病毒库格式"));
  std::string md5 = f.size() > 5 ? std::string(text::TrimSpace(f[5])) : "";
  if (md5.empty()) return Fail(refused("文件头缺少 MD5"));
  if (md5.size() != 32) return Fail(refused(fmt::format("文件头的 MD5 应为 32 位十六进制数，实为 {} 个字符", md5.size())));
  if (std::any_of(md5.begin(), md5.end(), [](char c) { return text::HexDigit(c) < 0; }))
    return Fail(refused("文件头的 MD5 含非十六进制字符"));
  auto body = cvdBodyMD5(readAt);
  if (!body) return Fail(body.error());
  const std::string& bodyHex = *body;
  if (text::ToLower(md5) != bodyHex) return Fail(refused("内容与文件头 MD5 不符（文件被改动或不完整）"));
  std::string dsig = f.size() > 6 ? std::string(text::TrimSpace(f[6])) : "";
  auto plain = decodeCVDSig(dsig);
  if (!plain) return Fail(plain.error());
  // Compared with the hash computed from the body, not with the header's text. Both sides are
  // lower-case hex.
  if (*plain != bodyHex) return Fail(refused("数字签名与发布方公钥不符"));
  return Ok();
}

Status VerifyCVD(std::string_view path) {
  auto f = platform::fs::OpenBounded(path);
  if (!f) return Fail(f.error());
  return verifyCVDFrom([&](char* buf, size_t n, int64_t off) { return f->ReadAt(buf, n, off); });
}

}  // namespace veltrane::av::db
