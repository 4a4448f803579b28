// Test support: a small RSA key of the tests' own, and database headers signed with it in the
// publisher's encoding, so that the accepted path is tested as well as the refusals; containers
// built by sigtool and signed so.
#pragma once

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/digest.h"
#include "base/text.h"
#include "platform/fs.h"
#include "testing/fake_machine.h"
#include "testing/host_tool.h"

namespace veltrane::av::db {

struct testCVDKey {
  std::string modulus, exponent, d;  // decimal
  std::string spec() const { return modulus + ":" + exponent; }
};

inline std::string bnDecimal(const BIGNUM* v) {
  char* s = BN_bn2dec(v);
  std::string out = s ? s : "";
  OPENSSL_free(s);
  return out;
}

// A fresh 1024-bit key (e = 65537).
inline testCVDKey NewTestCVDKey() {
  testCVDKey out;
  EVP_PKEY* pkey = EVP_RSA_gen(1024);
  BIGNUM *n = nullptr, *e = nullptr, *d = nullptr;
  if (pkey && EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_N, &n) &&
      EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_E, &e) && EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_D, &d)) {
    out = {bnDecimal(n), bnDecimal(e), bnDecimal(d)};
  }
  BN_free(n);
  BN_free(e);
  BN_clear_free(d);
  EVP_PKEY_free(pkey);
  EXPECT_FALSE(out.modulus.empty()) << "no RSA key";
  return out;
}

// One key for the whole test binary.
inline const testCVDKey& TestCVDKey() {
  static const testCVDKey k = NewTestCVDKey();
  return k;
}

// v in the publisher's 64 symbols, least significant six bits first.
inline std::string encodeCVDNumber(const BIGNUM* v) {
  static constexpr std::string_view kSymbols = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+/";
  std::unique_ptr<BIGNUM, decltype(&BN_free)> c(BN_dup(v), BN_free);
  std::string out;
  while (!BN_is_zero(c.get())) out += kSymbols[BN_mod_word(c.get(), 64)], BN_rshift(c.get(), c.get(), 6);
  return out;
}

inline std::string encodeCVDDecimal(const std::string& dec) {
  BIGNUM* v = nullptr;
  BN_dec2bn(&v, dec.c_str());
  std::string out = encodeCVDNumber(v);
  BN_free(v);
  return out;
}

// The signature of a 32-digit MD5 under key: md5^d mod n, encoded.
inline std::string SignCVDMD5(std::string_view md5hex, const testCVDKey& key = TestCVDKey()) {
  BIGNUM *m = nullptr, *n = nullptr, *d = nullptr;
  std::string hex(md5hex);
  BN_hex2bn(&m, hex.c_str());
  BN_dec2bn(&n, key.modulus.c_str());
  BN_dec2bn(&d, key.d.c_str());
  BIGNUM* s = BN_new();
  BN_CTX* ctx = BN_CTX_new();
  BN_mod_exp(s, m, d, n, ctx);
  std::string out = encodeCVDNumber(s);
  BN_CTX_free(ctx);
  BN_free(s);
  BN_free(m);
  BN_free(n);
  BN_clear_free(d);
  return out;
}

inline std::string BodyMD5(std::string_view file) {
  Digest h = Digest::MD5();
  h.Update(file.size() > 512 ? file.substr(512) : std::string_view());
  return h.HexFinal();
}

// file with its header's MD5 field (index 5) and signature field (index 6) replaced: by the
// MD5 of its body and that MD5 signed with the tests' key, unless given.
inline std::string ResignCVD(std::string file, std::optional<std::string> md5 = std::nullopt,
                             std::optional<std::string> dsig = std::nullopt) {
  std::string body = BodyMD5(file);
  std::string head = file.substr(0, std::min<size_t>(file.size(), 512));
  while (!head.empty() && (head.back() == ' ' || head.back() == '\n' || head.back() == '\0')) head.pop_back();
  std::vector<std::string> f;
  for (std::string_view p : text::Split(head, ":")) f.emplace_back(p);
  EXPECT_GE(f.size(), 9u) << head;
  if (f.size() < 7) f.resize(7);
  f[5] = md5.value_or(body);
  f[6] = dsig.value_or(SignCVDMD5(body));
  std::string line = text::Join(f, ":");
  EXPECT_LE(line.size(), 512u);
  line.resize(512, ' ');
  return line + (file.size() > 512 ? file.substr(512) : "");
}

// Containers that sigtool builds from .hdb lines, each in a folder of its own under C:\build of
// the machine, signed with the tests' key, as their bytes.
class SigtoolCvd {
 public:
  explicit SigtoolCvd(testing::FakeMachine& m) : m_(m) {}
  std::string operator()(const std::string& hdbLines, std::string_view version) {
    std::string win = fmt::format(R"(C:\build\{})", built_++);
    m_.Write(win + R"(\COPYING)", "copying\n");
    m_.Write(win + R"(\t.hdb)", hdbLines);
    std::string out = testing::HostOutput(fmt::format(
        "cd '{}' && printf '{}\\nB\\n' | sigtool --build=t.cud --unsigned >/dev/null 2>&1 && echo built", m_.Host(win),
        version));
    EXPECT_EQ(text::TrimSpace(out), "built") << "sigtool (Debian package clamav) is needed";
    return ResignCVD(platform::fs::ReadFile(win + R"(\t.cud)").value_or("<missing>"));
  }

 private:
  testing::FakeMachine& m_;
  int built_ = 0;
};

}  // namespace veltrane::av::db
