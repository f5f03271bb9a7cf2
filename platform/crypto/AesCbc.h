#pragma once
// One-shot AES in CBC mode with PKCS#7 padding (OpenSSL EVP). Stateless; any thread.
#include <cstdint>
#include <optional>
#include <string>

namespace lumaris::platform {

enum class CipherDirection { Encrypt, Decrypt };

// The key's length selects AES-128, -192 or -256 (16, 24 or 32 bytes); the IV has 16 bytes.
// Nothing for any other length, a ciphertext that is not whole blocks, or bad padding.
std::optional<std::string> AesCbcPkcs7(CipherDirection direction, const std::string& key, const std::string& iv,
                                       const std::string& data);

}  // namespace lumaris::platform
