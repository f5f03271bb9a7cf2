#pragma once
// Where the web views log: the installer's module log function, set once by the windowed mediator.
// Lines carry the module "YVMB"; page log texts are passed as the argument of "%s".
#include <cstdint>
#include <string>

#include "foundation/FoundationLog.h"

namespace webview {

void SetLogFunction(OOBEUtils::LogCallback function);
void Log(int32_t level, const char* className, const std::string& text);

}  // namespace webview
