#pragma once
// Applies the macOS metadata of an AppleDouble file ("._name" under "__MACOSX/" in archives made on
// macOS) to the file it belongs to. On Linux each item becomes an extended attribute in the user
// namespace: "user.com.apple.FinderInfo" (when not all zero), "user.com.apple.ResourceFork" (when
// not empty) and "user." + the name of every extended attribute the file carries.
#include <string>

namespace orvex::unzip {

// Reads the AppleDouble data at `sourceFd` and stores it on `targetFd`. False, with a log line, for
// data that is not well-formed AppleDouble (every offset and length is checked against the file)
// or when an attribute cannot be written. Attributes the file system cannot hold (no support, too
// large) are skipped with a warning. `targetPath` is for log lines only.
bool ApplyAppleDouble(int sourceFd, int targetFd, const std::string& targetPath);

}  // namespace orvex::unzip
