#pragma once
// Internal to platform/crypto: the AES-CBC cipher for a key length.
#include <openssl/evp.h>

#include <cstddef>

namespace lumaris::platform {

// AES-128, -192 or -256 in CBC mode for keys of 16, 24 or 32 bytes; null for any other length.
inline const EVP_CIPHER* AesCbcForKeyLength(size_t keyLength) {
    switch (keyLength) {
        case 16:
            return EVP_aes_128_cbc();
        case 24:
            return EVP_aes_192_cbc();
        case 32:
            return EVP_aes_256_cbc();
        default:
            return nullptr;
    }
}

}  // namespace lumaris::platform
