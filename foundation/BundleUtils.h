#pragma once
// Bundle facts read from a bundle's "Contents/Info.plist" (an XML property list).
#include <string>

namespace Json {
class Value;
}

namespace OOBEUtils {

// The bundle's "Contents/Info.plist" when it is a dictionary; the one reader of a bundle's property
// list. In the console user's home (as root) the folders are reached without following a link and
// the file is read only as a single-link regular file of root, that user or this process's user,
// bounded and without blocking (ReadGuardedFileAt).
bool ReadBundleInfoPlist(std::string bundlePath, Json::Value& out);

// The bundle's "CFBundleShortVersionString"; false, with out untouched, when the property list is
// missing, is not a dictionary or has no such string.
bool GetBundleShortVersion(std::string bundlePath, std::string& out);

// False when no folder exists at bundlePath. Otherwise true, and out receives the bundle's
// executable, "<bundle>/Contents/MacOS/<CFBundleExecutable>", or an empty text when the property
// list names none or that file does not exist.
bool GetBundleExecutablePath(const std::string& bundlePath, std::string& out);

}  // namespace OOBEUtils
