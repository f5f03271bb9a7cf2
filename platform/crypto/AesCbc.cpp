/*
 * Runs the whole input through a single EVP context: the lengths are checked, the context is set
 * up, fed and finished, and a failure at any step gives nullopt, never partial output.
 */
#include "platform/crypto/AesCbc.h"

#include "platform/crypto/AesCbcCipher.h"

#include <openssl/evp.h>

#include <memory>

namespace lumaris::platform {
namespace {

const unsigned char* Bytes(const std::string& s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

std::optional<std::string> AesCbcPkcs7(CipherDirection direction, const std::string& key, const std::string& iv,
                                       const std::string& data) {
    const EVP_CIPHER* cipher = AesCbcForKeyLength(key.size());
    // EVP_CipherUpdate takes an int length; the margin of 32 leaves room for the padding block, so
    // updated + finished fits an int too.
    if (!cipher || iv.size() != 16 || data.size() > static_cast<size_t>(INT32_MAX) - 32) return std::nullopt;
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    if (!ctx) return std::nullopt;
    const int encrypt = direction == CipherDirection::Encrypt ? 1 : 0;
    if (EVP_CipherInit_ex2(ctx.get(), cipher, Bytes(key), Bytes(iv), encrypt, nullptr) != 1) return std::nullopt;

    // Encryption adds 1 to 16 padding bytes: 5 bytes become 16, and 16 become 32. The resize below
    // cuts the unused rest.
    std::string out(data.size() + 16, '\0');
    auto* target = reinterpret_cast<unsigned char*>(out.data());
    int updated = 0;
    int finished = 0;
    if (EVP_CipherUpdate(ctx.get(), target, &updated, Bytes(data), static_cast<int>(data.size())) != 1)
        return std::nullopt;
    if (EVP_CipherFinal_ex(ctx.get(), target + updated, &finished) != 1) return std::nullopt;
    out.resize(static_cast<size_t>(updated + finished));
    return out;
}

}  // namespace lumaris::platform
