// Streaming SHA-256, SHA-1 and MD5 in lower-case hex: file judgements, quarantine, duplicate grouping.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace veltrane {

class Digest {
 public:
  static Digest SHA256();
  static Digest MD5();
  static Digest SHA1();

  void Update(std::string_view data);
  // The digest of everything fed so far; the object is spent afterwards.
  std::string HexFinal();

 private:
  struct ctxFree {
    void operator()(void* p) const;
  };
  explicit Digest(const void* md);
  std::unique_ptr<void, ctxFree> ctx_;
};

std::string SHA256Hex(std::string_view data);
std::string SHA1Hex(std::string_view data);

}  // namespace veltrane
