// Device-configured sign-in parameters and settings, read from property lists.
#include "signin/platform/ZolTelemetryPort.h"
#include <climits>
#include <cmath>
#include <optional>
#include <stdexcept>

#include "platform/folders/Profile.h"
#include "platform/folders/SystemFolders.h"
#include "platform/plist/Plist.h"
#include "signin/platform/FeatureFlags.h"
#include "signin/platform/LibraryLog.h"
#include "signin/platform/OSUtils.h"
#include "signin/platform/RegularFile.h"

namespace orvex::zol::internal {
namespace plist = lumaris::platform::plist;

namespace {

constexpr const char* kAuthInfoFile = "com.orvex.ZOL.AuthInfo.plist";
// This is 1,048,576 bytes; a longer list reads as missing, so a search moves on to its next
// source.
constexpr size_t kMaxPlistBytes = 1 << 20;

// A property list's root from a regular file reached by the walk (no link; in the console user's home
// as that user); nothing when missing, refused, unreadable, too large or malformed.
std::optional<plist::Node> ReadPlist(const std::string& path) {
    auto text = ReadTrustedFile(path, kMaxPlistBytes);
    if (!text) return std::nullopt;
    return plist::ParseNode(*text);
}

// The entry of a dictionary root; null when the root is not a dictionary or lacks it.
const plist::Node* Entry(const plist::Node& root, const std::string& key) {
    if (root.kind != plist::Node::Kind::Dict) return nullptr;
    // The result points into root.items, so it is valid only while root lives unchanged.
    for (size_t i = root.keys.size(); i-- > 0;)  // the last of repeated keys counts
        if (root.keys[i] == key) return &root.items[i];
    return nullptr;
}

std::optional<plist::Node> AuthInfoFrom(const std::string& path) {
    auto root = ReadPlist(path);
    if (!root) return std::nullopt;
    // The entry is copied out because it belongs to root, which is destroyed on return.
    if (const plist::Node* entry = Entry(*root, "AuthInfo")) return *entry;
    return std::nullopt;
}

// Limits the value to the int32_t range instead of wrapping: integer 3000000000 gives 2147483647.
// Reals are cut toward zero, so 2.9 gives 2 and -2.9 gives -2. The node must have passed IsNumber,
// since any other kind is read through its integer field.
int32_t Int32Of(const plist::Node& number) {
    if (number.kind == plist::Node::Kind::Boolean) return number.boolean ? 1 : 0;
    if (number.kind == plist::Node::Kind::Real) {
        // NaN would fail both range tests below, and casting it or an out-of-range real to int32_t
        // is undefined, so these cases are settled before the cast.
        if (std::isnan(number.real)) return 0;
        if (number.real >= INT32_MAX) return INT32_MAX;
        if (number.real <= INT32_MIN) return INT32_MIN;
        return static_cast<int32_t>(number.real);
    }
    if (number.integer > INT32_MAX) return INT32_MAX;
    if (number.integer < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(number.integer);
}

// Booleans count as numbers, matching Int32Of, which turns them into 1 or 0.
bool IsNumber(const plist::Node& node) {
    return node.kind == plist::Node::Kind::Integer || node.kind == plist::Node::Kind::Real ||
           node.kind == plist::Node::Kind::Boolean;
}

// Copies the dictionary into params; a value of a type the dictionary may not hold throws.
void CopyAuthInfo(const plist::Node& info, Json::Value& params) {
    if (info.kind != plist::Node::Kind::Dict)
        throw std::invalid_argument("InvalidArgument: AuthInfo is not a dictionary");
    // Adds to params without clearing it first; an existing key is overwritten, and the last of
    // repeated keys wins, as in Entry.
    for (size_t i = 0; i < info.keys.size(); ++i) {
        const plist::Node& value = info.items[i];
        const std::string& key = info.keys[i];
        if (value.kind == plist::Node::Kind::String) {
            params[key] = value.text;
        } else if (IsNumber(value)) {
            params[key] = Int32Of(value);
        } else if (value.kind == plist::Node::Kind::Array) {
            Json::Value list(Json::arrayValue);
            // One element that is not a string throws and fails the whole retrieval; params gets
            // the list only once it is complete.
            for (const auto& element : value.items) {
                if (element.kind != plist::Node::Kind::String)
                    throw std::invalid_argument("InvalidArgument: AuthInfo array element is not a text");
                list.append(element.text);
            }
            params[key] = list;
        } else {
            // Another kind of value, such as a nested dictionary, is logged and left out, and the
            // remaining keys are still copied.
            WithLibraryLogger("OSUtils", [](Logger& log) {
                log.LogError("", "%s: unsupported type of auth param", "GetTavAuthInfoParamsFromDevice");
            });
        }
    }
}

}  // namespace

// Tries up to three places in order and stops at the first that holds an AuthInfo entry; the
// sources are not merged. A readable list without that entry counts as not found. Finding none
// returns 1 without telemetry, which is sent only for exceptions.
int32_t OSUtils::GetTavAuthInfoParamsFromDevice(Json::Value& params) {
    static constexpr const char* kName = "GetTavAuthInfoParamsFromDevice";
    auto info = [](const char* format, unsigned long status) {
        WithLibraryLogger("OSUtils", [&](Logger& log) { log.LogInfo(format, kName, status); });
    };
    int32_t result = 1;
    try {
        auto library = lumaris::platform::SystemFolderPath(lumaris::platform::FolderDomain::Local,
                                                           lumaris::platform::FolderKind::Library);
        std::optional<plist::Node> found;
        if (!library) {
            WithLibraryLogger("OSUtils", [](Logger& log) {
                log.LogError("", "%s: unable to locate Library directory", kName);
            });
        } else {
            found = AuthInfoFrom(*library + "/Preferences/" + kAuthInfoFile);
            info("%s: plist read from Preferences folder finished with status %lu", found ? 0 : 1);
        }
        if (!found) {
            // The preferences store's any-user, any-host file of that application identifier.
            const std::string store = lumaris::platform::Profile::Current()->SystemPath(
                std::string("/Library/Preferences/") + kAuthInfoFile + ".plist");
            // The application identifier already ends in .plist and the store adds its own ending,
            // so this file name ends in .plist.plist.
            found = AuthInfoFrom(store);
            info("%s: Preferences API read finished with status %lu", found ? 0 : 1);
        }
        if (!found && library) {
            found = AuthInfoFrom(*library + "/Managed Preferences/" + kAuthInfoFile);
            info("%s: plist read from Managed Preferences folder finished with status %lu", found ? 0 : 1);
        }
        if (found) {
            // An entry that is found but unsuitable throws here and ends the search with 1; no
            // other place is tried.
            CopyAuthInfo(*found, params);
            result = 0;
        }
    } catch (const std::exception& e) {
        const std::string message = e.what();
        WithLibraryLogger("OSUtils", [&](Logger& log) {
            log.LogError("", "%s: Exception retrieving business auth params: %s", kName, message.c_str());
        });
        const int32_t statusValue = -1;
        telemetry_port::SubmitZolStorageIngestEvent(445, 706, "-1", message, statusValue, ZolStorageEventDetails(), false);
        result = 1;
    }
    info("%s: finished with status %lu", static_cast<unsigned long>(result));
    return result;
}

// A result of 0 means the lookup ran without an exception, not that the setting exists: a missing
// list, an absent key or an entry that is not a number gives 0 and an empty value.
int32_t OSUtils::GetConfigValueFromRegOrPlist(int32_t settingId, std::string& value) {
    value.clear();
    int32_t result = 0;
    try {
        const std::string key = GetFeatureFlagName(settingId);
        auto root = ReadPlist(lumaris::platform::Profile::Current()->SystemPath(
            "/Library/Preferences/com.orvex.ZOL.Config.plist"));
        // The entry points into root, so root has to stay alive while it is used. An empty flag
        // name is not looked up.
        const plist::Node* entry = root && !key.empty() ? Entry(*root, key) : nullptr;
        // Numbers and booleans give their decimal text; any other entry gives no text.
        if (entry != nullptr && IsNumber(*entry)) {
            // Integers are printed in full, while reals and booleans go through Int32Of: integer
            // 3000000000 stays "3000000000", and both true and 1.9 give "1".
            const std::string text = entry->kind == plist::Node::Kind::Integer
                                         ? std::to_string(entry->integer)
                                         : std::to_string(Int32Of(*entry));
            ZolStringUtils::AssignCString(text.c_str(), value);
        }
    } catch (const std::exception& e) {
        value.clear();
        result = 1;
        const std::string message = e.what();
        WithLibraryLogger("OSUtils", [&](Logger& log) {
            log.LogError("", "%s: Exception retrieving ZOL Config Setting: %s",
                         "GetConfigValueFromRegOrPlist", message.c_str());
        });
    }
    WithLibraryLogger("OSUtils", [&](Logger& log) {
        log.LogInfo("%s: finished with status %lu value:%s", "GetConfigValueFromRegOrPlist",
                    static_cast<unsigned long>(result), value.c_str());
    });
    return result;
}

// Only the text "1" turns a setting on: integer 1 and true do, while integer 2 and a string entry
// "1" do not. Failure and absence read as off.
bool OSUtils::IsConfigSettingEnabled(int32_t settingId) {
    std::string value;
    return GetConfigValueFromRegOrPlist(settingId, value) == 0 && value == "1";
}

bool OSUtils::IsExternalBrowserAuthEnabled() {
    return IsConfigSettingEnabled(EnableExternalBrowserAuth);
}

// A result of 1 means no usable SyncAuth number was found, and enabled is then false; 0 means
// enabled holds the stored choice.
int32_t OSUtils::IsSyncAuthEnabled(bool& enabled) {
    enabled = false;
    try {
        auto home = lumaris::platform::ProcessUserHome();
        if (!home) return 1;
        auto root = ReadPlist(*home + "/Library/Preferences/com.orvex.ZOLPrefs.plist");
        const plist::Node* entry = root ? Entry(*root, "SyncAuth") : nullptr;
        if (entry == nullptr || !IsNumber(*entry)) return 1;
        // A nonzero number enables, so 2 counts here though not in IsConfigSettingEnabled; 0.5 is
        // cut to 0 and reads as off.
        enabled = Int32Of(*entry) != 0;
        return 0;
    } catch (...) {
        enabled = false;
        return 1;
    }
}

}  // namespace orvex::zol::internal
