/*
 * Feeds bytes to an OpenSSL EVP hash and returns the result as lower-case hex. A factory picks the
 * algorithm and starts the context, Update may run repeatedly, and HexFinal ends it; the one-shot
 * helpers do the same for a single buffer. OpenSSL failures are thrown as std::runtime_error.
 */
#include "base/digest.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace veltrane {

void Digest::ctxFree::operator()(void* p) const { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(p)); }

Digest::Digest(const void* md) : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_.get()), static_cast<const EVP_MD*>(md), nullptr) != 1) {
    throw std::runtime_error("digest init");
  }
}

Digest Digest::SHA256() { return Digest(EVP_sha256()); }
Digest Digest::MD5() { return Digest(EVP_md5()); }
Digest Digest::SHA1() { return Digest(EVP_sha1()); }

void Digest::Update(std::string_view data) {
  // An empty view may hold a null pointer, and adding no bytes leaves the digest unchanged.
  if (data.empty()) return;
  if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_.get()), data.data(), data.size()) != 1) {
    throw std::runtime_error("digest update");
  }
}

std::string Digest::HexFinal() {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_.get()), d, &n) != 1) throw std::runtime_error("digest final");
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (unsigned int i = 0; i < n; ++i) {
    // High half first: 0xAF gives "af".
    out += kDigits[d[i] >> 4];
    out += kDigits[d[i] & 15];
  }
  return out;
}

std::string SHA256Hex(std::string_view data) {
  Digest d = Digest::SHA256();
  d.Update(data);
  return d.HexFinal();
}

std::string SHA1Hex(std::string_view data) {
  Digest d = Digest::SHA1();
  d.Update(data);
  return d.HexFinal();
}

}  // namespace veltrane
