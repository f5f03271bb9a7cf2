/*
 * Puts one string through AES or RC4 and turns each way of failing into its own result code.
 * RunCipher chooses the cipher, checks the lengths, sets up a context of its own per call and
 * hands the bytes over as its last step. The AES ciphers need no loading here, while RC4 goes
 * through LoadRc4 once and is then shared by later calls.
 */
#include "platform/crypto/Cipher.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/crypto/AesCbcCipher.h"

namespace lumaris::platform {
namespace {

// The three belong together: the provider and the cipher live in the context, so they are released
// in the order cipher, provider, context.
struct Rc4Context {
    OSSL_LIB_CTX* context = nullptr;
    OSSL_PROVIDER* provider = nullptr;
    EVP_CIPHER* cipher = nullptr;
};

// Loads the legacy provider into a fresh context and fetches RC4 there. Null cipher on failure, with
// whatever was made freed.
Rc4Context LoadRc4(const char* moduleFolder) {
    Rc4Context rc4;
    rc4.context = OSSL_LIB_CTX_new();
    if (rc4.context == nullptr) return rc4;
    // The search path has to be set before the load, which looks the module up there. A null
    // folder or a refused path skips the load and ends in the cleanup below.
    if (moduleFolder != nullptr && OSSL_PROVIDER_set_default_search_path(rc4.context, moduleFolder) == 1)
        rc4.provider = OSSL_PROVIDER_load(rc4.context, "legacy");
    if (rc4.provider != nullptr) rc4.cipher = EVP_CIPHER_fetch(rc4.context, "RC4", nullptr);
    if (rc4.cipher == nullptr) {
        if (rc4.provider != nullptr) OSSL_PROVIDER_unload(rc4.provider);
        OSSL_LIB_CTX_free(rc4.context);
        rc4 = {};
    }
    return rc4;
}

// Read once, during the first RC4 load; a later change has no effect on RunCipher.
std::string& ModuleFolderOverride() {
    static std::string folder;
    return folder;
}

// The process's RC4, loaded on first use and kept to the end (never freed, so no exit-time order).
const EVP_CIPHER* Rc4() {
    static const Rc4Context* loaded = [] {
        const std::string& folder = ModuleFolderOverride();
        // The static's initialiser runs once even when threads race for it. A failed load is kept
        // as well, so RC4 then stays unavailable until the process ends.
        return new Rc4Context(
            LoadRc4(folder.empty() ? OPENSSL_info(OPENSSL_INFO_MODULES_DIR) : folder.c_str()));
    }();
    return loaded->cipher;
}

struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

}  // namespace

int32_t RunCipher(CipherAlgorithm algorithm, CipherDirection direction, const std::string& key,
                  const std::string& input, std::string& out) {
    const bool encrypt = direction == CipherDirection::Encrypt;
    const EVP_CIPHER* cipher = nullptr;
    if (algorithm == CipherAlgorithm::Aes) {
        cipher = AesCbcForKeyLength(key.size());
        if (cipher == nullptr) return kCipherParamError;
        // Checked here so that a bad length gets its own code. Empty input passes (0 % 16 is 0)
        // and fails at the final step as kCipherDecodeError.
        if (!encrypt && input.size() % 16 != 0) return kCipherAlignmentError;
    } else {
        if (key.empty() || key.size() > 512) return kCipherParamError;
        cipher = Rc4();
        if (cipher == nullptr) return kCipherUnimplemented;
    }
    if (input.size() > static_cast<size_t>(INT32_MAX) - 32) return kCipherParamError;
    std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return kCipherMemoryFailure;
    static const unsigned char kZeroIv[16] = {};
    // The key length is set before the key: RC4's default of 16 bytes would cut a longer key.
    if (EVP_CipherInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_set_key_length(ctx.get(), static_cast<int>(key.size())) != 1 ||
        EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                          algorithm == CipherAlgorithm::Aes ? kZeroIv : nullptr, -1) != 1) {
        return kCipherParamError;
    }
    // AES encryption adds at most one block of 16 bytes; RC4 gives as many bytes as it takes.
    std::vector<unsigned char> buffer(input.size() + 16);
    int written = 0;
    int last = 0;
    if (EVP_CipherUpdate(ctx.get(), buffer.data(), &written,
                         reinterpret_cast<const unsigned char*>(input.data()),
                         static_cast<int>(input.size())) != 1)
        return kCipherMemoryFailure;
    // When decrypting, this step checks the padding, so its failure is blamed on the data and not
    // on the set-up.
    if (EVP_CipherFinal_ex(ctx.get(), buffer.data() + written, &last) != 1)
        return encrypt ? kCipherMemoryFailure : kCipherDecodeError;
    // The first write to `out`, after the last possible failure and the last read of `input`; the
    // two may therefore be the same string.
    out.assign(reinterpret_cast<const char*>(buffer.data()), static_cast<size_t>(written + last));
    return kCipherSuccess;
}

bool LegacyRc4LoadsFrom(const std::string& moduleFolder) {
    Rc4Context rc4 = LoadRc4(moduleFolder.c_str());
    if (rc4.cipher == nullptr) return false;
    // LoadRc4 frees its parts only on failure; after a success they belong to the caller.
    EVP_CIPHER_free(rc4.cipher);
    OSSL_PROVIDER_unload(rc4.provider);
    OSSL_LIB_CTX_free(rc4.context);
    return true;
}

namespace testhooks {
void SetRc4ModuleFolder(const std::string& folder) {
    ModuleFolderOverride() = folder;
}
}  // namespace testhooks

}  // namespace lumaris::platform
