// Feeds arbitrary text to the page bridge as a message. Nothing from another page is handed on; a
// call that is handed on carries the view's token and reads back the same when sent again.
#include <json/value.h>
#include <json/writer.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/json/ReadJson.h"
#include "platform/ui/BridgeMessage.h"

using lumaris::platform::ui::BridgeCall;
using lumaris::platform::ui::ReadBridgeMessage;

namespace {
constexpr const char* kToken = "5f0c2a9e41d37b86c0e1f2a3b4c5d6e7";
constexpr const char* kPage = "lumaris://app/index.html";
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    for (const char* other : {"https://sign-in.example.test/page", "lumaris://appx/index.html", ""})
        if (ReadBridgeMessage(text, other, kToken)) std::abort();
    if (ReadBridgeMessage(text, kPage, "")) std::abort();
    const auto call = ReadBridgeMessage(text, kPage, kToken);
    if (!call) return 0;
    Json::Value message;
    if (!lumaris::platform::ReadJson(text, message) || !message.isObject() || message["token"] != kToken ||
        message["method"] != call->method)
        std::abort();
    Json::Value again(Json::objectValue);
    again["token"] = kToken;
    again["method"] = call->method;
    again["args"] = Json::Value(Json::arrayValue);
    for (const std::string& arg : call->args) again["args"].append(arg);
    Json::StreamWriterBuilder writer;
    writer["emitUTF8"] = true;  // texts that are not UTF-8 go back byte for byte
    const auto reread = ReadBridgeMessage(Json::writeString(writer, again), kPage, kToken);
    if (!reread || reread->method != call->method || reread->args != call->args) std::abort();
    return 0;
}
