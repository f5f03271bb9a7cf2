#pragma once
// Switches the server sets for the sign-in library: external-browser sign-in, which keychain
// operations go through the helper application, and named control flags. Not persisted.
#include <json/value.h>

#include <cstdint>
#include <mutex>
#include <string>

namespace orvex::zol::internal {

class ServerConfiguredControlProfile {
public:
    static ServerConfiguredControlProfile& GetInstance();

    bool IsExternalBrowserAuthDisabled() const;
    void SetExternalBrowserAuthDisabled(bool disabled);
    // Bits: 1 save, 2 get, 4 delete.
    void SetKeychainRouteToZOLU(uint32_t mask);
    bool IsKeychainRouteToZoluForSave() const;
    bool IsKeychainRouteToZoluForGet() const;
    bool IsKeychainRouteToZoluForDelete() const;

    // Replaces the flags from "key=value;key=value" (blanks, tabs and newlines ignored). An empty text
    // keeps them; a piece that is not exactly one key and one value is logged and skipped.
    void ConstructServerControlFlagsJson(const std::string& text);
    // The flags as a JSON text; empty before any were set.
    std::string GetServerControlFlagsJson() const;

private:
    ServerConfiguredControlProfile() = default;
    bool RouteBit(uint32_t bit) const;

    const char* componentName_ = "ServerConfiguredControlProfile";
    bool externalBrowserAuthDisabled_ = false;
    Json::Value controlFlags_;
    uint32_t keychainRouteMask_ = 0;
    uint32_t saveBit_ = 1;
    uint32_t getBit_ = 2;
    uint32_t deleteBit_ = 4;
    mutable std::mutex flagsMutex_;
};

}  // namespace orvex::zol::internal
