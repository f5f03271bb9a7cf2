/*
 * Keeps one log callback for the process in an atomic pointer; while none is set, Log drops the
 * text.
 */
#include "ui/windowed/WebViewLog.h"

#include <atomic>

namespace webview {
namespace {
std::atomic<OOBEUtils::LogCallback> gLog{nullptr};
}

void SetLogFunction(OOBEUtils::LogCallback function) {
    gLog = function;
}

void Log(int32_t level, const char* className, const std::string& text) {
    if (OOBEUtils::LogCallback function = gLog.load()) function(level, "YVMB", className, "", "", "%s", text.c_str());
}

}  // namespace webview
