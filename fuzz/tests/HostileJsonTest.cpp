// Hostile JSON through every JsonCpp reader of the product: each read fails cleanly or succeeds as
// before, and the process goes on.
#include <gtest/gtest.h>
#include <json/value.h>

#include <cctype>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "installer/config/JsonCi.h"
#include "platform/diskimage/ImageRegistry.h"
#include "platform/folders/Profile.h"
#include "platform/ui/BridgeMessage.h"
#include "signin/platform/LogTargetDefault.h"
#include "signin/platform/tests/LogScope.h"
#include "testing/support/ProfileScope.h"
#include "testing/support/TempDir.h"
#include "ui/ViewJson.h"
#include "ui/engagement/OnboardingCarouselManager.h"

namespace {

using lumaris::platform::Profile;

// Each reader takes a JSON value text, places it in a document of its own and answers whether the
// document was read.
struct Reader {
    const char* name;
    std::function<bool(const std::string& value)> read;
};

// The value is spliced unescaped into each reader's document, so it need not be valid JSON.
struct Document {
    const char* name;
    std::string value;
    bool reads;  // what every reader answers
};

const std::string& HundredMebibyteString() {
    // 104,857,600 letters between two quotes, filled once and kept for every reader's test.
    static const std::string text = "\"" + std::string(100u << 20, 'a') + "\"";
    return text;
}

std::vector<Reader> Readers() {
    return {
        {"installer JSON", [](const std::string& v) {
             Json::Value out;
             return JsonCi::Parse("{\"data\": " + v + "}", out) && out.isObject();
         }},
        {"view data", [](const std::string& v) {
             Json::Value out;
             return view_json::ParseObject("{\"type\": \"question\", \"data\": " + v + "}", out);
         }},
        {"survey and onboarding answer", [](const std::string& v) {
             // Success is seen only indirectly: a value that cannot be read has to give exactly
             // the failure payload.
             return OnboardingCarouselManager::SuccessPayload(v) != OnboardingCarouselManager::FailurePayload();
         }},
        {"page bridge message", [](const std::string& v) {
             // The message and the expected token are the same string, so a refusal comes from the
             // value and not from a token mismatch. The value must arrive as one argument, however
             // much it nests.
             const std::string token = "0123456789abcdef";
             const auto call = lumaris::platform::ui::ReadBridgeMessage(
                 "{\"token\": \"" + token + "\", \"method\": \"m\", \"args\": [" + v + "]}", "lumaris://app/index.html",
                 token);
             return call && call->method == "m" && call->args.size() == 1;
         }},
        {"platform profile", [](const std::string& v) {
             // Only a runtime_error counts as a clean refusal. An exception of another type leaves
             // the lambda and fails the test.
             try {
                 return Profile::FromJson("{\"consoleUser\": null, \"extra\": " + v + "}") != nullptr;
             } catch (const std::runtime_error&) {
                 return false;
             }
         }},
        {"sign-in log control file", [](const std::string& v) {
             signin_tests::LogScope scope;
             scope.Profile().MakeHomeDirs(scope.LogFolder());
             lumaris::testing::WriteFile(scope.LogFolder() + "/ZOLClient_App.zollogcontrolconfig",
                                         "{\"level\": \"debug\", \"extra\": " + v + "}");
             // Checked on its own, so that a failed handover is reported here and not only as an
             // unexpected log level.
             EXPECT_TRUE(signin_tests::GiveToConsoleUser(scope.LogFolder() + "/ZOLClient_App.zollogcontrolconfig"));
             orvex::zol::internal::LogTargetDefault target("ZOL");
             target.ApplyLogControl(30, "App");
             // The file asks for "debug", which is level 20, while the call above asks for 30. The
             // two differ so that the final level tells whether the file was applied.
             return target.GetLogLevel() == 20;  // 30 (as asked) when the file does not read
         }},
        {"disk image registry", [](const std::string& v) {
             lumaris::testing::ProfileScope scope;
             const std::string path = lumaris::platform::diskimage::RegistryPath();
             lumaris::testing::MakeDirs(std::filesystem::path(path).parent_path().string());
             lumaris::testing::WriteFile(path, "{\"images\": [], \"extra\": " + v + "}");
             std::vector<lumaris::platform::diskimage::AttachedImage> images;
             std::string error;
             const bool read = lumaris::platform::diskimage::ListAttachedImages(images, error);
             // A registry that does not read is set aside and the error says so.
             EXPECT_EQ(read, error.empty()) << error;
             // The file was written just above, so its absence after a failed read shows that it
             // was moved away, and its presence after a good read that it was left alone.
             EXPECT_EQ(read, std::filesystem::exists(path));
             return read;
         }},
    };
}

class HostileJson : public ::testing::TestWithParam<Reader> {};

// Runs once per reader and tries all six documents in the same process, so a reader that breaks on
// one is also seen with the next. EXPECT_EQ lets the loop go on after a mismatch, and the trace
// names the document.
TEST_P(HostileJson, FailsCleanlyOrReadsAsBefore) {
    // The 5,000 levels are balanced, so only a limit on depth can refuse them, while the 1,200
    // brackets are never closed and are malformed at any depth. Invalid UTF-8 and a repeated key
    // must still read; which of the two values for "k" wins is not checked.
    const std::vector<Document> documents = {
        {"a plain object", "{\"k\": [1, \"x\"]}", true},
        {"5,000 levels deep", std::string(5000, '[') + std::string(5000, ']'), false},
        {"the issue's 1,200 open brackets", std::string(1200, '['), false},
        {"a 100 MiB string", HundredMebibyteString(), false},
        {"invalid UTF-8", "\"\xff\xfe\xc3(\xed\xa0\x80\"", true},
        {"a duplicate key", "{\"k\": 1, \"k\": 2}", true},
    };
    for (const Document& d : documents) {
        SCOPED_TRACE(d.name);
        EXPECT_EQ(GetParam().read(d.value), d.reads);
    }
}

// Test names may hold only letters, digits and underscores, so the rest is dropped: "sign-in log
// control file" becomes "signinlogcontrolfile". Reader names must still differ after that. The
// cast keeps isalnum defined for negative char values.
INSTANTIATE_TEST_SUITE_P(Readers, HostileJson, ::testing::ValuesIn(Readers()),
                         [](const ::testing::TestParamInfo<Reader>& info) {
                             std::string name;
                             for (const char* c = info.param.name; *c; ++c)
                                 if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
                             return name;
                         });

}  // namespace
