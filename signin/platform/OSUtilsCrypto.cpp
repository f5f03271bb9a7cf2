// Encryption helpers: AES-CBC or RC4 over the platform cipher layer, failures logged and reported.
#include "platform/crypto/Cipher.h"
#include "signin/platform/LibraryLog.h"
#include "signin/platform/OSUtils.h"
#include "signin/platform/ZolTelemetryPort.h"

namespace orvex::zol::internal {
namespace crypto = lumaris::platform;

namespace {

// ReportFailure picks one event and one error by direction, so 446 goes with 506 and 447 with 507.
constexpr int32_t kEncryptEvent = 446;
constexpr int32_t kEncryptError = 506;
constexpr int32_t kDecryptEvent = 447;
constexpr int32_t kDecryptError = 507;
// The key-object step's status for a key it cannot take.
constexpr int32_t kKeyParamStatus = -50;

// The null test comes before the read, so a caller may leave the selector out. An unknown value is
// no error: 0 or 2 selects RC4 exactly as null does.
crypto::CipherAlgorithm AlgorithmOf(const int32_t* selector) {
    return selector != nullptr && *selector == 1 ? crypto::CipherAlgorithm::Aes
                                                 : crypto::CipherAlgorithm::Rc4;
}

// Both callers return on success before asking for a name, and a status with no case here still
// reaches the event as a number.
const char* StatusName(int32_t status) {
    switch (status) {
        case crypto::kCipherParamError:
            return "kCCParamError";
        case crypto::kCipherBufferTooSmall:
            return "kCCBufferTooSmall";
        case crypto::kCipherMemoryFailure:
            return "kCCMemoryFailure";
        case crypto::kCipherAlignmentError:
            return "kCCAlignmentError";
        case crypto::kCipherDecodeError:
            return "kCCDecodeError";
        case crypto::kCipherUnimplemented:
            return "kCCUnimplemented";
        default:
            return "Unknown";
    }
}

// The error line and the storage event of a failed call; the result is 1.
int32_t ReportFailure(const char* operation, bool encrypt, const std::string& reason, int32_t code) {
    try {
        // The log line comes before the event, so it is already written if the submission throws.
        WithLibraryLogger("OSUtils", [&](Logger& log) {
            log.LogError(
                "",
                encrypt ? "%s: Encryption failed with reason : %s" : "%s: Decryption failed with reason : %s",
                operation, reason.c_str());
        });
        // The same -1 goes out for every failure; the status that tells them apart travels as
        // decimal text, for example "-50" for a key that Transform refuses.
        const int32_t statusValue = -1;
        telemetry_port::SubmitZolStorageIngestEvent(encrypt ? kEncryptEvent : kDecryptEvent,
                                    encrypt ? kEncryptError : kDecryptError, std::to_string(code), reason,
                                    statusValue, ZolStorageEventDetails(), false);
    } catch (const std::exception& e) {
        WithLibraryLogger("OSUtils", [&](Logger& log) {
            log.LogError("",
                         encrypt ? "%s: Exception while retrieving encryption error detais : %s"
                                 : "%s: Exception while retrieving decryption error detais : %s",
                         operation, e.what());
        });
    } catch (...) {
    }
    return 1;
}

// The key length is not checked here, so an unsuitable key shows up only as the status RunCipher
// returns. out is handed straight through, so leaving it untouched on failure depends on
// RunCipher.
int32_t OneShot(const char* operation, bool encrypt, const std::string& data, const std::string& key,
                std::string& out, const int32_t* selector) {
    const int32_t status = crypto::RunCipher(
        AlgorithmOf(selector), encrypt ? crypto::CipherDirection::Encrypt : crypto::CipherDirection::Decrypt,
        key, data, out);
    if (status == crypto::kCipherSuccess) return 0;
    return ReportFailure(operation, encrypt, StatusName(status), status);
}

// The key-object and transform form: a key the AES key object refuses fails at key creation; every
// other failure at execution.
int32_t Transform(const char* operation, bool encrypt, const std::string& data, const std::string& key,
                  std::string& out, const int32_t* selector) {
    const auto algorithm = AlgorithmOf(selector);
    // The limits depend on the cipher: a 20-byte key is refused for AES but fits RC4, which takes
    // 1 to 512 bytes. An empty key fits neither.
    const bool keyFits = algorithm == crypto::CipherAlgorithm::Aes
                             ? (key.size() == 16 || key.size() == 24 || key.size() == 32)
                             : (!key.empty() && key.size() <= 512);
    // Returning before RunCipher is called leaves out as the caller passed it.
    if (!keyFits)
        return ReportFailure(operation, encrypt,
                             "SecKeyCreateFromData Failed : The key length is not supported.",
                             kKeyParamStatus);
    const int32_t status = crypto::RunCipher(
        algorithm, encrypt ? crypto::CipherDirection::Encrypt : crypto::CipherDirection::Decrypt, key, data,
        out);
    if (status == crypto::kCipherSuccess) return 0;
    // The prefix marks the step that failed: a decode error reads "SecTransformExecute Failed :
    // kCCDecodeError", where OneShot reports the bare name.
    return ReportFailure(operation, encrypt,
                         std::string("SecTransformExecute Failed : ") + StatusName(status), status);
}

}  // namespace

int32_t OSUtils::EncryptDataWithKeyNew(const std::string& data, const std::string& key, bool,
                                       std::string& out, const int32_t* selector) {
    return OneShot("EncryptDataWithKeyNew", true, data, key, out, selector);
}

// The cipher follows from the selector alone, so the caller must pass the same selector and key
// that encrypted the data.
int32_t OSUtils::DecryptDataWithKeyNew(const std::string& data, const std::string& key, bool,
                                       std::string& out, const int32_t* selector) {
    return OneShot("DecryptDataWithKeyNew", false, data, key, out, selector);
}

// Makes the same RunCipher call as EncryptDataWithKeyNew once the key fits, so for one key and
// selector either decrypting method can read the result.
int32_t OSUtils::EncryptDataWithKey(const std::string& data, const std::string& key, bool, std::string& out,
                                    const int32_t* selector) {
    return Transform("EncryptDataWithKey", true, data, key, out, selector);
}

int32_t OSUtils::DecryptDataWithKey(const std::string& data, const std::string& key, bool, std::string& out,
                                    const int32_t* selector) {
    return Transform("DecryptDataWithKey", false, data, key, out, selector);
}

}  // namespace orvex::zol::internal
