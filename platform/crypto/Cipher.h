#pragma once
// One-shot symmetric ciphers (OpenSSL 3 EVP), with the result codes of the platform's one-shot
// cipher call. AES runs in CBC mode with PKCS#7 padding and an all-zero initialisation vector; the
// key length (16, 24 or 32 bytes) picks AES-128, -192 or -256. RC4 takes keys of 1 to 512 bytes.
// RC4 comes from OpenSSL's legacy provider, loaded once into a library context of this layer alone:
// the process's default context (TLS and every other caller) never sees a legacy cipher.
// Stateless apart from that context; safe from any thread.
#include <cstdint>
#include <string>

namespace lumaris::platform {

enum class CipherAlgorithm { Aes, Rc4 };
enum class CipherDirection { Encrypt, Decrypt };

// Result codes.
inline constexpr int32_t kCipherSuccess = 0;
inline constexpr int32_t kCipherParamError = -4300;  // bad key length
inline constexpr int32_t kCipherBufferTooSmall = -4301;
inline constexpr int32_t kCipherMemoryFailure = -4302;   // the cipher could not be set up
inline constexpr int32_t kCipherAlignmentError = -4303;  // AES input not a multiple of 16 bytes
inline constexpr int32_t kCipherDecodeError = -4304;     // bad padding
inline constexpr int32_t kCipherUnimplemented = -4305;   // the algorithm is not available

// Runs the cipher over the input. On kCipherSuccess `out` holds the produced bytes; on any other
// result it is left as it was.
int32_t RunCipher(CipherAlgorithm algorithm, CipherDirection direction, const std::string& key,
                  const std::string& input, std::string& out);

// True when the legacy provider's RC4 can be loaded from the module folder (a context of its own,
// freed again). For checking an installation; RunCipher uses OpenSSL's own module folder.
bool LegacyRc4LoadsFrom(const std::string& moduleFolder);

namespace testhooks {
// The module folder of the first RC4 load in this process (before that load only).
void SetRc4ModuleFolder(const std::string& folder);
}  // namespace testhooks

}  // namespace lumaris::platform
