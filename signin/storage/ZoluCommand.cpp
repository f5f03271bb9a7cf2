/*
 * Builds the XML text of one command for the helper application. The root element holds the mode,
 * a fixed source and then the elements that the mode calls for. Identity commands also carry the
 * user's profile JSON, completed with a refresh token when it has none. The document is built in
 * memory and copied to the caller's string at the end.
 */
#include "signin/storage/ZoluCommand.h"

#include <json/reader.h>
#include <json/writer.h>
#include <tinyxml2.h>

#include <memory>
#include <sstream>
#include <utility>
#include <vector>

#include "platform/json/ReadJson.h"
#include "signin/platform/LibraryLog.h"

namespace orvex::zol::internal {
namespace {

constexpr const char* kComponent = "ZoluCommands";

// The document owns the new element, so nothing is freed here. Elements appear in the order of the
// calls. The text is taken as a C string and ends at the first zero byte.
void Leaf(tinyxml2::XMLDocument& doc, tinyxml2::XMLElement* parent, const char* name, const std::string& text) {
    tinyxml2::XMLElement* element = doc.NewElement(name);
    element->SetText(text.c_str());
    parent->InsertEndChild(element);
}

}  // namespace

// Returns the profile exactly as given when it does not parse, already has a token or causes an
// exception. Otherwise the device token is added: {"a":1} with token T becomes
// {"a":1,"refresh_token":"T"}.
std::string ProfileWithRefreshToken(const std::string& profile, const std::string& deviceToken) {
    try {
        Json::Value root;
        if (!lumaris::platform::ReadJson(profile, root)) return profile;
        // Looking up a missing member adds it as null, which reads as an empty string, so absent,
        // null and empty tokens are all filled in.
        if (!root["refresh_token"].asString().empty()) return profile;
        root["refresh_token"] = deviceToken;
        Json::StreamWriterBuilder writer;
        // An empty indentation makes JsonCpp write the object on one line.
        writer["indentation"] = "";
        return Json::writeString(writer, root);
    } catch (...) {
        WithLibraryLogger(kComponent, [](Logger& log) {
            log.LogError("", "%s error in adding refresh token", "CreateXMLForModeAndData");
        });
        return profile;
    }
}

// The mode is compared exactly, including case. For an unknown one the method logs, returns false
// and leaves the output text unchanged.
bool BuildZoluCommandText(const ZoluModeAndData& command, std::string& text) {
    // The first argument turns on entity processing, so characters such as & and < in values are
    // escaped when printed.
    tinyxml2::XMLDocument doc(true, tinyxml2::PRESERVE_WHITESPACE);
    tinyxml2::XMLElement* root = doc.NewElement("ZOLUInfo");
    doc.InsertFirstChild(root);
    Leaf(doc, root, "mode", command.mode);
    Leaf(doc, root, "source", "zol");
    const std::string& mode = command.mode;
    if (mode == "proxycredentials") {
        Leaf(doc, root, "proxyusername", command.proxyUserName);
        Leaf(doc, root, "proxypassword", command.proxyPassword);
    } else if (mode == "getitemfromstorage" || mode == "deleteitemfromstorage" || mode == "savetostorage") {
        Leaf(doc, root, "resourcename", command.resourceName);
        Leaf(doc, root, "key", command.key);
        // The data element belongs to saving alone; reading and deleting need just the resource
        // name and the key.
        if (mode == "savetostorage") Leaf(doc, root, "data", command.data);
    } else if (mode == "updateidentity" || mode == "newdevicetoken") {
        tinyxml2::XMLElement* info = doc.NewElement("profileinfo");
        root->InsertEndChild(info);
        Leaf(doc, info, "devicetoken", command.deviceToken);
        Leaf(doc, info, "deviceid", command.deviceId);
        Leaf(doc, info, "userprofile", ProfileWithRefreshToken(command.userProfile, command.deviceToken));
    } else if (mode == "signout") {
        tinyxml2::XMLElement* info = doc.NewElement("profileinfo");
        root->InsertEndChild(info);
        Leaf(doc, info, "userguid", command.userGuid);
    } else {
        WithLibraryLogger(kComponent, [&](Logger& log) {
            log.LogError("", "%s called for unknown mode, %s", "CreateXMLForModeAndData", mode.c_str());
        });
        return false;
    }
    tinyxml2::XMLPrinter printer(nullptr, false, 0);
    doc.Print(&printer);
    // CStrSize counts the terminating zero: for ten characters it is 11, and 10 are copied. The
    // test for a positive size keeps 0 - 1 from turning into a huge length.
    text.assign(printer.CStr(), static_cast<size_t>(printer.CStrSize() > 0 ? printer.CStrSize() - 1 : 0));
    return true;
}

}  // namespace orvex::zol::internal
