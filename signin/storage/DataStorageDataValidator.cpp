/*
 * Checks names, keys, attribute lists and data against the header's length limits before they are
 * stored or looked up. The checks hold no state and do not depend on each other, so a caller
 * combines the ones it needs: a save to the file store runs the name, key, attribute and file data
 * checks, a read only those of name and key. The first broken rule is logged and ends the check.
 */
#include "signin/storage/DataStorageDataValidator.h"

#include "signin/platform/LibraryLog.h"

namespace orvex::zol::internal::DataStorageDataValidator {
namespace {

constexpr char kComponent[] = "DataStorageDataValidator";

template <typename... Args>
void LogFailure(const char* format, Args... args) {
    WithLibraryLogger(kComponent, [&](Logger& log) { log.LogError("", format, args...); });
}

}  // namespace

bool ValidateAttributes(const KeyValueList* attributes) {
    if (attributes == nullptr) return true;
    // Exactly 64 pairs pass; 65 are refused before any of their text is looked at.
    if (attributes->size() > kMaxAttributeCount) {
        LogFailure("%s failed: attributes count limit exceeded.", "ValidateAttributes");
        return false;
    }
    for (const auto& [name, value] : *attributes) {
        // Sizes are bytes, not characters: 200 characters of two bytes each make 400 and are
        // refused.
        if (name.size() > kMaxAttributeTextLength || value.size() > kMaxAttributeTextLength) {
            LogFailure("%s failed: attributes size limit exceeded.", "ValidateAttributes");
            return false;
        }
    }
    return true;
}

bool ValidateDataResourceName(const std::string& name) {
    if (name.empty() || name.size() > kMaxResourceNameLength) {
        LogFailure("%s failed: resource name size not valid.", "ValidateDataResourceName");
        return false;
    }
    return true;
}

bool ValidateDataKey(const std::string& key) {
    if (key.empty() || key.size() > kMaxDataKeyLength) {
        LogFailure("%s failed: key size not valid.", "ValidateDataKey");
        return false;
    }
    return true;
}

bool ValidateKeychainDataLength(const std::string& data) {
    if (data.empty()) {
        LogFailure("%s failed: keychain data size not valid.", "ValidateKeychainDataLength");
        return false;
    }
    return true;
}

bool ValidateFsDataLength(const std::string& data) {
    if (data.empty()) {
        LogFailure("%s failed: Filesystem data empty", "ValidateFsDataLength");
        return false;
    }
    if (data.size() > kFsDataHardLimit) {
        LogFailure("%s failed: Filesystem data size exceeds hard limit %d", "ValidateFsDataLength",
                   static_cast<int>(kFsDataHardLimit));
        return false;
    }
    // 51200 bytes pass silently; 51201 to 512000 log a warning and still count as valid, so the
    // caller sees no difference.
    if (data.size() > kFsDataSoftLimit)
        LogFailure("%s warning: Filesystem data size exceeds soft limit %d", "ValidateFsDataLength",
                   static_cast<int>(kFsDataSoftLimit));
    return true;
}

}  // namespace orvex::zol::internal::DataStorageDataValidator
