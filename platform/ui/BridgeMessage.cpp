/*
 * Turns a posted text into a BridgeCall in stages: the cheap checks on page, token and size, then
 * bounded parsing, then the token and method. A failure at any of them gives the same empty
 * result, with no reason attached.
 */
#include "platform/ui/BridgeMessage.h"

#include <json/value.h>

#include "platform/json/ReadJson.h"
#include "platform/ui/ResourceFiles.h"

namespace lumaris::platform::ui {

bool IsInstallerPage(const std::string& url) {
    return url.rfind(std::string(kResourceOrigin) + "/", 0) == 0;
}

std::optional<BridgeCall> ReadBridgeMessage(const std::string& text, const std::string& page, const std::string& token) {
    if (!IsInstallerPage(page) || token.empty() || text.size() > kBridgeMessageMaxBytes) return std::nullopt;
    Json::Value message;
    JsonLimits limits;
    limits.maxBytes = kBridgeMessageMaxBytes;
    limits.maxDepth = kBridgeMessageMaxDepth;
    if (!ReadJson(text, message, nullptr, limits) || !message.isObject()) return std::nullopt;
    const Json::Value& sent = message["token"];
    const Json::Value& method = message["method"];
    if (!sent.isString() || sent.asString() != token || !method.isString()) return std::nullopt;
    BridgeCall call;
    call.method = method.asString();
    // Missing args loop zero times. A non-text argument keeps its place, so later ones do not
    // shift.
    for (const Json::Value& arg : message["args"])
        call.args.push_back(arg.isString() ? arg.asString() : std::string());
    return call;
}

}  // namespace lumaris::platform::ui
