/*
 * Checks the digests and facts that describe the machine and its user, using the made-up hardware
 * of Machine() so that results do not depend on the computer running the tests. The user digest is
 * built on the serial digest, so a change of serial changes both. Missing sources are replaced by
 * fixed fallback digests, still with status 0. Each step updates the profile and asks again, which
 * requires these answers to follow the profile and not be kept from the first call.
 */
#include <gtest/gtest.h>

#include <regex>

#include "platform/crypto/Digest.h"
#include "signin/platform/OSUtils.h"
#include "signin/platform/ZolCryptoUtils.h"
#include "signin/platform/tests/IdentityScope.h"
#include "signin/platform/tests/LogScope.h"
#include "testing/support/ProfileScope.h"
#include "testing/support/ToolPaths.h"

using lumaris::testing::ProfileScope;
using orvex::zol::internal::OSUtils;
using namespace signin_tests;

namespace {

// Uses the library's own digest code, so values built with it test which text is hashed, not the
// hashing. The written-out constants kSerialDigest and kAliceDigest cover the hash itself.
std::string Sha256(const std::string& text) {
    std::string out;
    EXPECT_TRUE(orvex::zol::internal::ZolCryptoUtils::ComputeDigestHex(1, text, out));
    return out;
}

}  // namespace

TEST(IdentitySources, SerialAndConsoleUserDigests) {
    ProfileScope profile(Machine());
    std::string s = "unset", u = "unset";
    EXPECT_EQ(OSUtils::GetHardwareSerialDigest(s), 0);
    EXPECT_EQ(s, kSerialDigest);
    EXPECT_EQ(OSUtils::GetConsoleUserDigest(u), 0);
    EXPECT_EQ(u, kAliceDigest);

    // No serial anywhere: the machine fallback, and the user digest over it.
    profile.Update(Machine(nullptr));
    // The status stays 0, so a caller recognises the fallback only by comparing the digest.
    EXPECT_EQ(OSUtils::GetHardwareSerialDigest(s), 0);
    EXPECT_EQ(s, orvex::zol::internal::kMachineFallbackDigest);
    EXPECT_EQ(OSUtils::GetConsoleUserDigest(u), 0);
    EXPECT_EQ(u, Sha256(std::string("alice") + orvex::zol::internal::kMachineFallbackDigest));

    // Nobody at the console: the user fallback with status 0.
    Json::Value nobody = Machine();
    nobody["consoleUser"] = Json::Value::null;
    profile.Update(nobody);
    EXPECT_EQ(OSUtils::GetConsoleUserDigest(u), 0);
    EXPECT_EQ(u, orvex::zol::internal::kUserFallbackDigest);
    // The two fallbacks must differ, or an unknown user could be taken for an unknown machine.
    EXPECT_NE(std::string(orvex::zol::internal::kUserFallbackDigest),
              orvex::zol::internal::kMachineFallbackDigest);
}

TEST(IdentitySources, PlatformDigestMarksAVirtualMachine) {
    ProfileScope profile;
    // A suffix is added to the UUID before hashing, ".1" for a virtual machine and ".0" otherwise,
    // so one UUID gives two digests. Without a UUID the plain fallback is expected, with no
    // suffix.
    struct Case {
        Json::Value uuid;
        Json::Value isVirtual;
        std::string expected;
    } cases[] = {
        {"UUID-1", false, Sha256("UUID-1.0")},
        {"UUID-1", true, Sha256("UUID-1.1")},
        {Json::Value(), false, orvex::zol::internal::kMachineFallbackDigest},
    };
    for (const auto& c : cases) {
        Json::Value extra = Machine();
        extra["platformUuid"] = c.uuid;
        extra["virtualMachine"] = c.isVirtual;
        profile.Update(extra);
        std::string digest;
        // Starts as the opposite of the expected answer, so a call that writes nothing fails.
        bool isVirtual = !c.isVirtual.asBool();
        EXPECT_EQ(OSUtils::GetPlatformUuidDigest(digest), 0);
        EXPECT_EQ(digest, c.expected);
        EXPECT_EQ(OSUtils::IsVirtualEnvironment(isVirtual), 0);
        EXPECT_EQ(isVirtual, c.isVirtual.asBool());
    }
    // The serial marker of a virtual machine.
    Json::Value marker = Machine("0");
    // The null takes away the direct answer, leaving the serial "0" to mark the virtual machine.
    marker["virtualMachine"] = Json::Value();
    profile.Update(marker);
    bool isVirtual = false;
    OSUtils::IsVirtualEnvironment(isVirtual);
    EXPECT_TRUE(isVirtual);
}

TEST(IdentitySources, EnvironmentFacts) {
    ProfileScope profile(Machine());
    bool vdi = true;
    EXPECT_EQ(OSUtils::IsVDIEnvironment(vdi), 0);
    EXPECT_FALSE(vdi);
    bool sandboxed = true;
    EXPECT_EQ(OSUtils::IsAppSandboxed(sandboxed), 1);
    EXPECT_TRUE(sandboxed);  // untouched
    std::string name;
    EXPECT_EQ(OSUtils::GetOsName(name), 0);
    EXPECT_EQ(name, "MAC");

    struct Case {
        const char* reported;
        int32_t status;
        // A version with two parts is filled up to three, "11.0" to "11.0.0". Text that is no
        // version gives status 1 and keeps the output.
        const char* text;
    } cases[] = {{"11.0", 0, "11.0.0"}, {"12.3.1", 0, "12.3.1"}, {"not a version", 1, "unchanged"}};
    for (const auto& c : cases) {
        Json::Value extra = Machine();
        extra["osVersion"] = c.reported;
        profile.Update(extra);
        std::string text = "unchanged";
        EXPECT_EQ(OSUtils::GetOsVersion(text), c.status) << c.reported;
        EXPECT_EQ(text, c.text);
    }
}

TEST(IdentitySources, EmbeddedBrowserVersion) {
    EXPECT_EQ(
        orvex::zol::internal::EmbeddedBrowserVersionFrom(lumaris::testing::WebKitVersionDouble().c_str()),
        "WK-2.44.1");
    // A library that cannot be loaded and one that loads but lacks the version functions, like the
    // maths library below, give the same answer.
    EXPECT_EQ(orvex::zol::internal::EmbeddedBrowserVersionFrom("/nonexistent/libweb.so"), "WK-UNKNOWN");
    // A library without the queries.
    EXPECT_EQ(orvex::zol::internal::EmbeddedBrowserVersionFrom("libm.so.6"), "WK-UNKNOWN");
    std::string first, second;
    EXPECT_EQ(OSUtils::GetEmbeddedBrowserVersion(first), 0);
    // The real library may be absent on the test machine, so either form is accepted. The second
    // call must then agree with the first.
    EXPECT_TRUE(std::regex_match(first, std::regex("WK-([0-9]+\\.[0-9]+\\.[0-9]+|UNKNOWN)"))) << first;
    EXPECT_EQ(OSUtils::GetEmbeddedBrowserVersion(second), 0);
    EXPECT_EQ(second, first);
}

TEST(IdentitySources, Utf8Check) {
    struct Case {
        std::string bytes;
        bool valid;
    } cases[] = {
        {"", true},
        {"plain", true},
        {"caf\xc3\xa9", true},
        {"\xf0\x9f\x98\x80", true},
        {"\xc3", false},
        {"\xc0\xaf", false},          // overlong
        {"\xed\xa0\x80", false},      // surrogate
        {"\xf4\x90\x80\x80", false},  // beyond U+10FFFF
        {"\xff", false},
        {std::string("ok\0\xff", 4), true},  // only the bytes before the first zero count
    };
    // PrintToString escapes the bytes, which keeps invalid UTF-8 out of the test output.
    for (const auto& c : cases)
        EXPECT_EQ(OSUtils::IsValidUtf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
}
