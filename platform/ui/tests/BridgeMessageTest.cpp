/*
 * Checks which page messages ReadBridgeMessage turns into a call. It gets the message text, the
 * address of the page and the view's token, and gives a method with string arguments or nothing.
 * Message builds the JSON for the accepted call and for many of the refused ones.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/ui/BridgeMessage.h"

namespace lumaris::platform::ui {
namespace {

constexpr const char* kToken = "0123456789abcdef";
constexpr const char* kPage = "lumaris://app/index.html";

std::string Message(const std::string& token, const std::string& args) {
    return "{\"token\": \"" + token + "\", \"method\": \"messageFromHtml\", \"args\": " + args + "}";
}

TEST(BridgeMessage, HandsOnTheCallOfAnInstallerPageWithTheToken) {
    const auto call = ReadBridgeMessage(Message(kToken, "[\"name\", \"data\", 3, null]"), kPage, kToken);
    ASSERT_TRUE(call);
    EXPECT_EQ(call->method, "messageFromHtml");
    // The number 3 and the null both come back as empty strings, so an argument that is no string
    // still keeps its place in the list.
    EXPECT_EQ(call->args, (std::vector<std::string>{"name", "data", "", ""}));
}

TEST(BridgeMessage, DropsEverythingElse) {
    struct Case {
        const char* what;
        std::string text;
        std::string page;
        std::string token;
    };
    // This has the form of the accepted message with no arguments, so the first four rows are
    // refused for their page or view token alone.
    const std::string good = Message(kToken, "[]");
    const Case cases[] = {
        {"another page", good, "https://sign-in.example.test/lumaris://app/", kToken},
        {"a page of a look-alike origin", good, "lumaris://app.evil/index.html", kToken},
        {"no page", good, "", kToken},
        {"no token in the view", good, kPage, ""},
        {"a guessed token", Message("guess", "[]"), kPage, kToken},
        {"no method", "{\"token\": \"" + std::string(kToken) + "\"}", kPage, kToken},
        {"not an object", "[\"" + std::string(kToken) + "\"]", kPage, kToken},
        {"not JSON", "{token", kPage, kToken},
        {"nested too deep", Message(kToken, std::string(kBridgeMessageMaxDepth, '[') + std::string(kBridgeMessageMaxDepth, ']')),
         kPage, kToken},
        {"too large", Message(kToken, "[\"" + std::string(kBridgeMessageMaxBytes, 'a') + "\"]"), kPage, kToken},
    };
    // The depth row puts kBridgeMessageMaxDepth arrays inside the message's own object, one level
    // more than that number.
    for (const Case& c : cases) EXPECT_FALSE(ReadBridgeMessage(c.text, c.page, c.token)) << c.what;
}

TEST(BridgeMessage, OnlyTheInstallerOriginIsAnInstallerPage) {
    EXPECT_TRUE(IsInstallerPage("lumaris://app/index.html"));
    // The origin without a slash after it does not count.
    EXPECT_FALSE(IsInstallerPage("lumaris://app"));
    EXPECT_FALSE(IsInstallerPage("lumaris://appx/index.html"));
    EXPECT_FALSE(IsInstallerPage("http://lumaris://app/"));
}

}  // namespace
}  // namespace lumaris::platform::ui
