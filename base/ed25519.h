// Plain Ed25519 verification (RFC 8032: no pre-hashing, no context) of a raw 32-byte public key.
#pragma once

#include <string_view>

namespace veltrane::ed25519 {

inline constexpr size_t kPublicKeySize = 32;
inline constexpr size_t kSignatureSize = 64;

// False for a key or signature of the wrong length as for a signature that does not match.
bool Verify(std::string_view publicKey, std::string_view message, std::string_view signature);

}  // namespace veltrane::ed25519
