#pragma once
// The SDK's small enumerations and their text forms. Conversions from text compare exactly and
// with case; an unrecognised text gives the default with one warning line (module "types").
#include <cstdint>
#include <string>

#include "vantrel/core/types/LogLevel.h"

namespace vantrel {

enum class Environment : int32_t { prod = 0, stage = 1 };
enum class SourceType : int32_t { host = 0, component = 1 };
enum class SourceCategory : int32_t { DESKTOP = 0, MOBILE = 1, WEB = 2, SERVICE = 3, UNKNOWN = 4 };
enum class Consent : int32_t { Default = 0, True = 1, False = 2 };
enum class TriBool : int32_t { Default = -1, False = 0, True = 1 };

// "prod", "stage"; any other value "unknown".
std::string toString(Environment value);
// "off" … "trace"; any other value "unknown".
std::string toString(LogLevel value);
// "DESKTOP", "MOBILE", "WEB", "SERVICE"; any other value "UNKNOWN".
std::string toString(SourceCategory value);
// "false", "true"; any other value "default".
std::string toString(TriBool value);

Environment environmentFromString(const std::string& text);        // default stage
LogLevel logLevelFromString(const std::string& text);              // default error
SourceType sourceTypeFromString(const std::string& text);          // default component
SourceCategory sourceCategoryFromString(const std::string& text);  // default UNKNOWN ("UNKNOWN" included)
Consent consentFromString(const std::string& text);                // default Default
TriBool triBoolFromString(const std::string& text);                // default Default

}  // namespace vantrel
