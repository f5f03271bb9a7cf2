/*
 * Runs the two encrypt and decrypt pairs of OSUtils through the same cases and requires identical
 * bytes from both. The first test covers fixed vectors and round trips. The second provokes
 * failures and checks that the return value, the log line and the recorded telemetry event agree.
 * The log scope and the telemetry recorder supply the evidence for this.
 */
#include <gtest/gtest.h>

#include "signin/platform/ZolTelemetryRecorder.h"
#include "signin/platform/OSUtils.h"
#include "signin/platform/tests/LogScope.h"
#include "testing/support/Hex.h"

using namespace orvex::zol::internal;
using signin_tests::LinesWith;
using signin_tests::LogScope;

namespace {

const std::string kAesKey = "0123456789abcdef0123456789abcdef";
// Named constants because the operations take the selector by pointer.
const int32_t kAes = 1;
const int32_t kRc4 = 0;

using Operation = int32_t (*)(const std::string&, const std::string&, bool, std::string&, const int32_t*);

struct Pair {
    const char* name;
    Operation encrypt;
    Operation decrypt;
};
// Both rows have to give the same ciphertext, so data written through one pair can be read through
// the other.
const Pair kPairs[] = {
    {"one-shot", &OSUtils::EncryptDataWithKeyNew, &OSUtils::DecryptDataWithKeyNew},
    {"transform", &OSUtils::EncryptDataWithKey, &OSUtils::DecryptDataWithKey},
};

}  // namespace

TEST(OSUtilsEncryption, VectorsAndRoundTripsInBothPairs) {
    LogScope scope;
    for (const auto& pair : kPairs) {
        for (bool flag : {false, true}) {  // the flag changes nothing
            std::string out, back;
            ASSERT_EQ(pair.encrypt("hello", kAesKey, flag, out, &kAes), 0) << pair.name;
            // Five bytes are padded to one block of 16, hence 32 hex digits.
            EXPECT_EQ(lumaris::testing::HexOf(out), "a59c096412eecb79830021104f861307") << pair.name;
            ASSERT_EQ(pair.decrypt(out, kAesKey, flag, back, &kAes), 0) << pair.name;
            EXPECT_EQ(back, "hello");
            ASSERT_EQ(pair.encrypt(std::string(16, 'x'), kAesKey, flag, out, &kAes), 0);
            // An input that already fills a block gains a whole block of padding, so 16 bytes
            // become 32.
            EXPECT_EQ(out.size(), 32u);

            ASSERT_EQ(pair.encrypt("Plaintext", "Key", flag, out, &kRc4), 0) << pair.name;
            // RC4 is a stream cipher and adds no padding: nine bytes in, nine out.
            EXPECT_EQ(lumaris::testing::HexOf(out), "bbf316e8d940af0ad3") << pair.name;
            // Any selector but 1 is RC4, a null one too.
            ASSERT_EQ(pair.encrypt("Plaintext", "Key", flag, out, nullptr), 0) << pair.name;
            EXPECT_EQ(lumaris::testing::HexOf(out), "bbf316e8d940af0ad3");
            // A device identifier as the key.
            const std::string deviceKey(129, 'f');
            ASSERT_EQ(pair.encrypt("principal id", deviceKey, flag, out, &kRc4), 0) << pair.name;
            EXPECT_EQ(out.size(), 12u);
            ASSERT_EQ(pair.decrypt(out, deviceKey, flag, back, &kRc4), 0);
            EXPECT_EQ(back, "principal id");
        }
    }
    // Success must leave no failure line in the log for either pair.
    EXPECT_TRUE(LinesWith(scope.DefaultLog(), "failed").empty());
}

TEST(OSUtilsEncryption, FailuresAreLoggedAndReported) {
    std::string good;
    ASSERT_EQ(OSUtils::EncryptDataWithKeyNew("hello", kAesKey, false, good, &kAes), 0);
    std::string tampered = good;
    // Flipping bits in the only block garbles the decrypted text, so its padding no longer checks
    // out and the decode error follows. The 15-byte case below fails earlier, as it is not a whole
    // block.
    tampered[15] ^= 0x55;
    struct Case {
        Operation operation;
        std::string input;
        std::string key;
        const char* line;
        int32_t event;
        int32_t error;
        const char* code;
    } cases[] = {
        {&OSUtils::EncryptDataWithKeyNew, "hello", std::string(20, 'k'),
         "EncryptDataWithKeyNew: Encryption failed with reason : kCCParamError", 446, 506, "-4300"},
        {&OSUtils::DecryptDataWithKeyNew, tampered, kAesKey,
         "DecryptDataWithKeyNew: Decryption failed with reason : kCCDecodeError", 447, 507, "-4304"},
        {&OSUtils::DecryptDataWithKeyNew, good.substr(0, 15), kAesKey,
         "DecryptDataWithKeyNew: Decryption failed with reason : kCCAlignmentError", 447, 507, "-4303"},
        {&OSUtils::EncryptDataWithKey, "hello", std::string(20, 'k'),
         "EncryptDataWithKey: Encryption failed with reason : SecKeyCreateFromData Failed : The key length "
         "is not "
         "supported.",
         446, 506, "-50"},
        {&OSUtils::DecryptDataWithKey, tampered, kAesKey,
         "DecryptDataWithKey: Decryption failed with reason : SecTransformExecute Failed : kCCDecodeError",
         447, 507, "-4304"},
    };
    for (const auto& c : cases) {
        LogScope scope;
        // Has to come before the operation: it installs the recorder as the sink and drops the
        // events of the previous case.
        ClearRecordedStorageEvents();
        std::string out = "untouched";
        // Callers get a plain 1; the specific code goes only to the telemetry event.
        EXPECT_EQ(c.operation(c.input, c.key, false, out, &kAes), 1) << c.line;
        EXPECT_EQ(out, "untouched");
        // The closing quote in the pattern makes the whole description match, not just its
        // beginning.
        EXPECT_EQ(LinesWith(scope.DefaultLog(), std::string("Description=\"") + c.line + "\"").size(), 1u)
            << c.line;
        auto events = RecordedStorageEvents();
        ASSERT_EQ(events.size(), 1u) << c.line;
        // The event number depends on the direction, 446 for encryption and 447 for decryption,
        // and is the same for both pairs.
        EXPECT_EQ(events[0].subType, c.event);
        EXPECT_EQ(events[0].status, c.error);
        EXPECT_EQ(events[0].osErrorText, c.code);
        // Rebuilds the log line from its function name and the event's description, so the log and
        // the telemetry must give the same reason. For the first case that is
        // "EncryptDataWithKeyNew", ": ", "Encryption", " failed with reason : " and
        // "kCCParamError".
        EXPECT_EQ(c.line, std::string(c.line).substr(0, std::string(c.line).find(": ")) + ": " +
                              (c.event == 446 ? "Encryption" : "Decryption") +
                              " failed with reason : " + events[0].errorDescription);
        EXPECT_EQ(events[0].type, -1);
        EXPECT_FALSE(events[0].special);
        EXPECT_EQ(events[0].details.storageKind, 0);
    }
}
