/*
 * Holds one process-wide set of switches in memory. The browser switch and the route mask share
 * ProfileMutex, while the control flags have their own flagsMutex_, so replacing flags does not
 * hold up a route query. Flags arrive as text, are split into pairs and are given back as JSON.
 */
#include "signin/platform/ServerConfiguredControlProfile.h"

#include <json/writer.h>

#include <regex>

#include "signin/platform/LibraryLog.h"
#include "signin/platform/ZolStringUtils.h"

namespace orvex::zol::internal {
namespace {

// Guards the browser switch and the route mask; taken before LoggerAccessMutex, never after it.
std::mutex& ProfileMutex() {
    // Never destroyed, like the instance below, so code still running during process exit can lock
    // it.
    static auto* mutex = new std::mutex;
    return *mutex;
}

}  // namespace

ServerConfiguredControlProfile& ServerConfiguredControlProfile::GetInstance() {
    static auto* instance = new ServerConfiguredControlProfile;
    return *instance;
}

bool ServerConfiguredControlProfile::IsExternalBrowserAuthDisabled() const {
    std::lock_guard<std::mutex> lock(ProfileMutex());
    return externalBrowserAuthDisabled_;
}

void ServerConfiguredControlProfile::SetExternalBrowserAuthDisabled(bool disabled) {
    std::lock_guard<std::mutex> lock(ProfileMutex());
    externalBrowserAuthDisabled_ = disabled;
}

void ServerConfiguredControlProfile::SetKeychainRouteToZOLU(uint32_t mask) {
    std::lock_guard<std::mutex> lock(ProfileMutex());
    WithLibraryLogger(componentName_, [&](Logger& log) {
        log.LogInfo("%s: setting mKeychainRouteToZOLU = %d ", "SetKeychainRouteToZOLU", mask);
    });
    keychainRouteMask_ = mask;
}

bool ServerConfiguredControlProfile::RouteBit(uint32_t bit) const {
    std::lock_guard<std::mutex> lock(ProfileMutex());
    // Mask 5 routes save and delete but not get: 5 & 1 and 5 & 4 are nonzero, while 5 & 2 is 0.
    return (keychainRouteMask_ & bit) != 0;
}

bool ServerConfiguredControlProfile::IsKeychainRouteToZoluForSave() const {
    return RouteBit(saveBit_);
}

bool ServerConfiguredControlProfile::IsKeychainRouteToZoluForGet() const {
    return RouteBit(getBit_);
}

bool ServerConfiguredControlProfile::IsKeychainRouteToZoluForDelete() const {
    return RouteBit(deleteBit_);
}

void ServerConfiguredControlProfile::ConstructServerControlFlagsJson(const std::string& text) {
    if (text.empty()) return;
    static const std::regex kBlanks(" |\t|\n");
    // Blanks are removed inside values too: "a = x y; b=2" becomes "a=xy;b=2".
    std::string compact = std::regex_replace(text, kBlanks, "");
    auto pieces = ZolStringUtils::Split(compact, ";");
    std::lock_guard<std::mutex> lock(flagsMutex_);
    // The old flags go even when none of the new pieces turns out usable.
    controlFlags_.clear();
    for (const auto& piece : pieces) {
        auto parts = ZolStringUtils::Split(piece, "=");
        if (parts.size() == 2) {
            // Values are stored as texts, and a repeated key keeps its last value: "a=1;b;a=2"
            // stores a as "2" and logs b.
            controlFlags_[parts[0]] = parts[1];
            continue;
        }
        WithLibraryLogger(componentName_, [&](Logger& log) {
            log.LogError("", "%s: Received a bad key value pair string: %s",
                         "ConstructServerControlFlagsJson", piece.c_str());
        });
    }
}

std::string ServerConfiguredControlProfile::GetServerControlFlagsJson() const {
    std::lock_guard<std::mutex> lock(flagsMutex_);
    // Clearing keeps the object type, so once a flag has been stored, a later text with only bad
    // pieces gives {} here, not an empty text.
    if (controlFlags_.isNull()) return "";
    return Json::writeString(Json::StreamWriterBuilder(), controlFlags_);
}

}  // namespace orvex::zol::internal
