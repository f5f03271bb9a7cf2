#pragma once
// zol_storage's commands of the user principal, the profile information and the helper bridge.
#include <json/value.h>

#include <string>
#include <vector>

#include "tools/zol_storage_keychain.h"

namespace orvex::zol::internal {

KeychainCommandResult RunPrincipalCommand(const std::string& command, const std::vector<std::string>& args,
                                          Json::Value& out, int& status);

}  // namespace orvex::zol::internal
