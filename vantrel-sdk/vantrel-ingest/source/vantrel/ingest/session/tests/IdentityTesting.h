/*
 * Builds the surroundings a session test runs in: certificates, an HTTPS fixture server, a
 * profile, a capturing logger and a host. Members are built top to bottom, so the certificates
 * exist before the server that takes them, and the constructor body then opens the profile with
 * both host mappings already in its keys. A fixture that derives from this gets it ready before
 * its own members and torn down after them. Tests add routes to the server and answer with the
 * JSON helpers.
 */
#pragma once
// The identity services played by one fixture server that the profile maps both stage hosts to,
// over the reference host, on a test clock.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "platform/dispatch/Timers.h"
#include "testing/fixtures/FixtureServer.h"
#include "testing/fixtures/HttpProfile.h"
#include "testing/fixtures/TestPki.h"
#include "testing/support/ProfileScope.h"
#include "testing/support/Wait.h"
#include "testing/vantrel/CaptureLogger.h"
#include "testing/vantrel/host/ReferenceHost.h"

namespace identity_test {

inline constexpr const char* kTavHost = "tav-stage.orvex.com";
inline constexpr const char* kVornHost = "vorn-stage.orvex.com";
inline constexpr const char* kProfilePath = "/tav/profile";
inline constexpr const char* kFlagPath = "/fetch_user_tracking_flag";

class IdentityServices {
public:
    IdentityServices() {
        Json::Value keys = lumaris::testing::HttpProfileKeys(pki_);
        lumaris::testing::AddServiceHost(keys, kTavHost, server_);
        lumaris::testing::AddServiceHost(keys, kVornHost, server_);
        profile_ = std::make_unique<lumaris::testing::ProfileScope>(keys);
    }

    static lumaris::testing::Answer Json(const std::string& body, int status = 200) {
        return lumaris::testing::Answer::Status(status, body).With("Content-Type", "application/json");
    }
    // Both values are pasted in unescaped, so they must hold no quote or backslash: "type2" and
    // "a@b" give {"account_type":"type2","userId":"a@b"}.
    static std::string Profile(const std::string& accountType, const std::string& userId) {
        return R"({"account_type":")" + accountType + R"(","userId":")" + userId + R"("})";
    }
    static std::string Flag(const std::string& value) { return R"({"tracking_flag":")" + value + R"("})"; }

    // Polls until the condition holds; past the bound the test fails naming what it waited for.
    static void WaitUntil(const std::function<bool()>& condition, std::string_view what) {
        lumaris::testing::WaitUntil(condition, what);
    }
    // Counts matching lines captured so far, including those from before the call, so n is a total
    // and not a number of new lines.
    void WaitForMessage(const std::string& prefix, size_t n = 1) {
        lumaris::testing::WaitUntil([&] { return log_->messagesStartingWith(prefix).size() >= n; },
                                    std::to_string(n) + " log line(s) starting with \"" + prefix + "\"");
    }

    lumaris::platform::dispatch::TestClock clock_;
    lumaris::testing::TestPki pki_{{kTavHost, kVornHost}};
    lumaris::testing::FixtureServer server_{pki_.Server()};
    // Null until the constructor body runs, because its keys need the finished server; the logger
    // and host below are therefore built before the profile opens.
    std::unique_ptr<lumaris::testing::ProfileScope> profile_;
    lumaris::testing::ScopedCaptureLogger log_{vantrel::LogLevel::trace};
    lumaris::testing::ReferenceHost host_{lumaris::testing::ReferenceHost::Mode::InsideHook};
};

}  // namespace identity_test
