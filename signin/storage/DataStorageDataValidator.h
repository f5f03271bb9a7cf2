#pragma once
// Size checks of what the sign-in storage keeps. Each returns true for valid input and logs one
// error line (component "DataStorageDataValidator") otherwise. Lengths are byte counts.
#include <cstddef>
#include <string>

#include "signin/platform/ZolStringUtils.h"

namespace orvex::zol::internal {

inline constexpr size_t kMaxAttributeCount = 64;
inline constexpr size_t kMaxAttributeTextLength = 256;
inline constexpr size_t kMaxResourceNameLength = 255;
inline constexpr size_t kMaxDataKeyLength = 513;
inline constexpr size_t kFsDataSoftLimit = 51200;
inline constexpr size_t kFsDataHardLimit = 512000;

namespace DataStorageDataValidator {

// No list, or at most 64 pairs whose names and values are at most 256 bytes each.
bool ValidateAttributes(const KeyValueList* attributes);
// 1 to 255 bytes.
bool ValidateDataResourceName(const std::string& name);
// 1 to 513 bytes.
bool ValidateDataKey(const std::string& key);
// At least 1 byte.
bool ValidateKeychainDataLength(const std::string& data);
// 1 to 512000 bytes; above 51200 valid with a warning line.
bool ValidateFsDataLength(const std::string& data);

}  // namespace DataStorageDataValidator
}  // namespace orvex::zol::internal
