#pragma once
// The zol_storage commands over the storage facade, the keychain, the named items and the mirror.
#include <json/value.h>

#include <string>
#include <vector>

#include "signin/platform/ZolStringUtils.h"

namespace orvex::zol::internal {

enum class KeychainCommandResult { Done, NotMine, BadUsage };

// Takes "--environment E" (configures the library for E) and "--route-mask M" (the server's
// keychain routing mask) out of the arguments; false for a value that is not a number.
bool TakeGlobalStorageOptions(std::vector<std::string>& args);

// The list as JSON: an array of [name, value] arrays, in the list's order.
Json::Value PairsOf(const KeyValueList& list);

// Runs the command when it is one of these; fills out and status.
KeychainCommandResult RunKeychainCommand(const std::string& command, const std::vector<std::string>& args,
                                         Json::Value& out, int& status);

}  // namespace orvex::zol::internal
