/*
 * Runs the zol_storage commands that read and change the user principal and its profile
 * information, and those that go through the helper. RunPrincipalCommand is a chain of tests on
 * the command name and, for most commands, the argument count, so a known name with a wrong count
 * usually falls through to NotMine; only principal-save and helper-identity answer BadUsage.
 * Values to show go into out and the numeric outcome into status. The commands named helper-* pass
 * their status through SaidWhy, which adds the refusal text on standard error.
 */
#include "tools/zol_storage_principal.h"

#include <iostream>

#include "platform/homefiles/ShownPath.h"
#include "signin/base/ZolOSUtils.h"
#include "signin/platform/OSUtils.h"
#include "signin/storage/UserPrincipalManager.h"
#include "signin/storage/ZoluHelper.h"

namespace orvex::zol::internal {
namespace {

// Secrets are shown by length only.
std::string Masked(const std::string& secret) {
    // An empty secret stays empty, so a missing token can be told from a present one; a secret of
    // 36 characters shows as "<36 characters>".
    return secret.empty() ? "" : "<" + std::to_string(secret.size()) + " characters>";
}

// A helper command's status; when the helper was not started, why on standard error.
int32_t SaidWhy(int32_t status) {
    // The wrapped helper call has finished before this runs, so LastRefusal is read after it. It
    // is not asked when status is 0, an empty text prints nothing, and status is returned
    // unchanged in each case.
    const std::string why = status == 0 ? std::string() : GetZoluHelper()->LastRefusal();
    if (!why.empty()) std::cerr << "zol_storage: " << lumaris::platform::homefiles::OneLine(why) << "\n";
    return status;
}

}  // namespace

// Neither out nor status is touched when the answer is NotMine or BadUsage, so after NotMine the
// caller can offer the same pair to another command set.
KeychainCommandResult RunPrincipalCommand(const std::string& command, const std::vector<std::string>& args,
                                          Json::Value& out, int& status) {
    if (command == "principal-save") {
        // principal-save DEVICE_TOKEN [IDENTIFIER] [--new-dt] [--profile TEXT]
        std::vector<std::string> rest;
        bool newDeviceToken = false;
        std::string profile;
        // Options may stand before, between or after the positional arguments, and a repeated
        // --profile keeps the last text.
        for (size_t i = 0; i < args.size(); ++i) {
            if (args[i] == "--new-dt") {
                newDeviceToken = true;
            } else if (args[i] == "--profile" && i + 1 < args.size()) {
                // The increment steps over the value, or the next round would take it for a
                // positional argument.
                profile = args[++i];
            } else {
                rest.push_back(args[i]);
            }
        }
        // The device token is required and the identifier optional. The count is checked before
        // the manager is created, so bad usage saves nothing.
        if (rest.empty() || rest.size() > 2) return KeychainCommandResult::BadUsage;
        status = UserPrincipalManager::Create()->SavePrincipal(rest[0], rest.size() == 2 ? rest[1] : "",
                                                               newDeviceToken, profile);
        return KeychainCommandResult::Done;
    }
    if (command == "principal-get" && args.empty()) {
        // The call reports through status as well as through its result. Without a principal no
        // members are added to out.
        auto principal = UserPrincipalManager::Create()->GetUserPrincipal(status);
        if (principal) {
            out["userGuid"] = principal->GetUserGuid();
            out["identifierForTAVInteraction"] = principal->GetIdentifierForTavInteraction();
            // The token is the one member that is masked; the other three are shown in full.
            out["deviceToken"] = Masked(principal->GetDeviceToken());
            out["creatorId"] = principal->GetCreatorId();
        }
        return KeychainCommandResult::Done;
    }
    if (command == "principal-remove" && args.empty()) {
        status = UserPrincipalManager::Create()->RemovePrincipal();
        return KeychainCommandResult::Done;
    }
    if (command == "profile-info-save" && args.size() == 2) {
        status = UserPrincipalManager::Create()->SaveProfileInfo(args[0], args[1]);
        return KeychainCommandResult::Done;
    }
    if (command == "profile-info-get" && args.empty()) {
        std::string info;
        status = UserPrincipalManager::Create()->FetchProfileInfo(info);
        // The member is added only on status 0, so an empty profileInfo means that empty text was
        // stored or returned, while a missing one means failure.
        if (status == 0) out["profileInfo"] = info;
        return KeychainCommandResult::Done;
    }
    if (command == "tav-identifier" && args.empty()) {
        // status is not assigned here; the caller's initial value stands.
        out["identifier"] = GetIdentifierForTAVInteraction();
        return KeychainCommandResult::Done;
    }
    if (command == "helper-path" && args.empty()) {
        std::string base;
        OSUtils::GetOrvexAppSupportFolderPath(base);
        // Both candidates are built from constants without checking that they exist; the lookup is
        // what fills "found". No slash is added after base, so base or the folder constant has to
        // bring it.
        out["candidates"].append(base + kHelperSharedComponentsFolder + "/" + kHelperComponentFolder + "/" +
                                 kHelperExecutablePath);
        out["candidates"].append(base + kHelperInstallerFrameworkFolder + "/" + kHelperInstallerFrameworkSubFolder +
                                 "/" + kHelperExecutablePath);
        out["found"] = GetZoluHelper()->FetchZoluPath();
        // An empty lookup result is turned into status 505 here, which also makes SaidWhy ask for
        // the refusal text.
        status = SaidWhy(out["found"].asString().empty() ? 505 : 0);
        return KeychainCommandResult::Done;
    }
    if (command == "helper-proxy" && args.size() == 2) {
        status = SaidWhy(GetZoluHelper()->SetProxyCredentials(args[0], args[1]));
        return KeychainCommandResult::Done;
    }
    if (command == "helper-signout" && args.size() == 1) {
        status = SaidWhy(GetZoluHelper()->Signout(args[0]));
        return KeychainCommandResult::Done;
    }
    if (command == "helper-identity" && (args.size() == 3 || args.size() == 4)) {
        // helper-identity DEVICE_TOKEN DEVICE_ID PROFILE [--new-dt]
        if (args.size() == 4 && args[3] != "--new-dt") return KeychainCommandResult::BadUsage;
        std::string profile = args[2];
        // A fourth argument can only be --new-dt by now, so the count alone serves as the flag.
        status = SaidWhy(GetZoluHelper()->UpdateIdentity(args[0], args[1], args.size() == 4, profile));
        return KeychainCommandResult::Done;
    }
    if (command == "helper-get" && args.size() == 2) {
        std::string data;
        KeyValueList attributes;
        // The attributes are received but not put into out. The data is, and only on status 0, so
        // a failed read does not look like an empty item.
        status = SaidWhy(GetZoluHelper()->ZOLUGetItemFromStorage(args[0], args[1], data, &attributes));
        if (status == 0) out["data"] = data;
        return KeychainCommandResult::Done;
    }
    if (command == "helper-save" && args.size() == 3) {
        status = SaidWhy(GetZoluHelper()->ZOLUSaveToStorage(args[0], args[1], args[2]));
        return KeychainCommandResult::Done;
    }
    if (command == "helper-delete" && args.size() == 2) {
        status = SaidWhy(GetZoluHelper()->ZOLUDeleteItemFromStorage(args[0], args[1]));
        return KeychainCommandResult::Done;
    }
    // Any other single argument makes this test fail and ends in NotMine, not BadUsage.
    if (command == "tav-status" && (args.empty() || (args.size() == 1 && args[0] == "--new-dt"))) {
        // The write itself, waited for.
        std::vector<std::string> paths;
        ZolOSUtils::GetTAVStatusFilePaths(paths);
        // Only the first path is shown. The empty test is needed because front() on an empty
        // vector is undefined.
        out["file"] = paths.empty() ? "" : paths.front();
        // UpdateSSOFiles answers true for success, which is turned round into the command's
        // status: 0 for true, 1 for false.
        status = GetZoluHelper()->UpdateSSOFiles(args.empty() ? "TAV_ACTIVE" : "NEWDT") ? 0 : 1;
        return KeychainCommandResult::Done;
    }
    return KeychainCommandResult::NotMine;
}

}  // namespace orvex::zol::internal
