#pragma once
// Small platform utilities: opening a web page in the user's browser, the system version text and
// the hardware question asked for translated processes.
#include <string>

namespace oobe {
class Logger;
}

namespace OOBEUtils {

// Hands the URL to the desktop's URL opener ("xdg-open", or the profile's tools entry "xdg-open"),
// as one argument and never through a shell. With addTracking, "mv=product" and "mv2=oqwx" are
// added to the query first. The opener runs for the person at the console: as root, as the console
// user, and not at all when that user is unknown (ProcessUtils::RunForConsoleUser). False for an empty
// URL, a text that is not an absolute URL ("<scheme>:..."), when the opener cannot be started, or when
// it refuses the URL; why is logged (to logger when given).
bool OpenURLInBrowser(const std::string& url, bool addTracking, oobe::Logger* logger = nullptr);

// "major.minor.patch" of the reported system version; with withBitness ":" and the bitness is
// appended ("12.6.1:64"). False when a fact cannot be read (out keeps what was written so far).
bool GetOSVersionString(std::string& out, bool withBitness);

// Always true: it is asked only for translated processes, which run only on ARM hardware.
bool IsARMHardware();

}  // namespace OOBEUtils
