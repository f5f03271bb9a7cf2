#pragma once
// The foundation's log hook. The foundation holds no logger of its own: it reports through a
// callback (or a fallback logger) that the installer sets once.
#include <cstdint>

namespace oobe {
class Logger;
}

namespace OOBEUtils {

// Same shape as the installer's module log function; the result is ignored.
using LogCallback = int (*)(int32_t level, const char* module, const char* className, const char* file,
                            const char* function, const char* format, ...);

// Stores both values (either may be null); always true.
bool SetLogger(LogCallback callback, oobe::Logger* logger);

// Reports one foundation message: through `own` when given (as Log(level, "", classTag, ...)),
// else through the callback (module "OOBEUtils", empty file and function), else through the
// fallback logger, else nowhere.
void Report(oobe::Logger* own, int32_t level, const char* classTag, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

}  // namespace OOBEUtils
