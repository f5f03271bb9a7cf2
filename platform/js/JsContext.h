#pragma once
// JavaScript contexts for scripts that come from outside (web services): each context has only the
// language's built-in objects (no host object, no file, network or process access) and lives in a
// context group of its own whose scripts are stopped once they have run longer than the execution
// time limit. A stopped script ends with an exception that the script itself cannot catch.
//
// The rest of JavaScriptCore's C API is used directly through this header.
#include <JavaScriptCore/JavaScript.h>

extern "C" {
// Exported by libjavascriptcoregtk-4.1 without a public header.
typedef bool (*JSShouldTerminateCallback)(JSContextRef ctx, void* context);
void JSContextGroupSetExecutionTimeLimit(JSContextGroupRef group, double limit,
                                         JSShouldTerminateCallback callback, void* context);
void JSContextGroupClearExecutionTimeLimit(JSContextGroupRef group);
}

namespace lumaris::platform::js {

constexpr double kDefaultExecutionTimeLimitSeconds = 5.0;

// The limit for contexts created from now on, in seconds (process-wide; any thread). A value that
// is not positive restores the default.
void SetExecutionTimeLimit(double seconds);
double ExecutionTimeLimit();

// A new global context as described above, or null when none could be created. Release it with
// JSGlobalContextRelease; the group goes with it.
JSGlobalContextRef CreateGlobalContext();

}  // namespace lumaris::platform::js
