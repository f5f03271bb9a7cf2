// Tries the sign-in library's identity connector and the helper bridge over it from a shell.
//
//   zol_identity [--identity-host URL] [--delegation-host URL] [--client-id C] [--client-secret S]
//                [--scope SC] [--user-agent UA] [--locale L] [--device-id D] CMD ARG... [+ CMD ARG...]...
//
// Connector commands: token DT [--bypass] | access-token DT | cached DT | jump-workflow URL [REDIRECT]
//   | auth-code CODE [CONFIG_KEY] | auth-code-browser CODE | auth-code-plain CODE
//   | profile BEARER [--bypass] | continue-token BEARER TARGET_CLIENT [SCOPE [REDIRECT [RESPONSE_TYPE]]]
//   | continue-parse TEXT | authorize-url DEVICE_ID | logout-url | revoke DT [VERSION]
//   | browser-urls | clear-caches
// Bridge commands: helper-path | helper-proxy USER PASSWORD | helper-signout GUID
//   | helper-identity DT DEVICE_ID PROFILE [--new-dt] | helper-get|helper-delete SERVICE ACCOUNT
//   | helper-save SERVICE ACCOUNT DATA | update-identity DT [--new-dt] (the profile fetched from the
//   service) | tav-status (the identity-status trigger, its write waited for: status 1 with an
//   "error" member and a line on standard error when the file was not written).
// Commands joined by "+" run in this one process and share its caches and throttle. Each prints one
// JSON line {command, status, publicStatus, ...outputs}; a last line holds the recorded network
// events, the device tokens handed over for storage, the token invalidations and the identity-status
// file's text once the bridge's writes have ended ("NEWDT" comes 5 s after a new device token).
// Exits 0 when every command gave 0, 1 otherwise, 64 for a bad argument.
#include <json/value.h>
#include <json/writer.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "platform/ownfiles/ProgramStart.h"
#include "signin/base/LibraryVersion.h"
#include "signin/base/OrvexEndpointConfig.h"
#include "signin/base/ZolAppLibConfig.h"
#include "signin/base/ZolLibConfigInternal.h"
#include "signin/base/ZolLibFactory.h"
#include "signin/base/ZolOSUtils.h"
#include "signin/http/IdentityHooks.h"
#include "signin/http/TAVConnector.h"
#include "signin/platform/OSUtils.h"
#include "signin/platform/RegularFile.h"
#include "signin/platform/ZolTelemetryRecorder.h"
#include "signin/storage/ZoluHelper.h"
#include "signin/telemetry/SigninProviders.h"
#include "tools/zol_storage_principal.h"

using namespace orvex::zol;
using namespace orvex::zol::internal;

namespace {

int Usage() {
    std::fprintf(stderr,
                 "usage: zol_identity [--identity-host URL] [--delegation-host URL] [--client-id C] [--client-secret S]\n"
                 "                    [--scope SC] [--user-agent UA] [--locale L] [--device-id D] CMD ARG... [+ CMD ARG...]...\n"
                 "commands: token DT [--bypass] | access-token DT | cached DT | jump-workflow URL [REDIRECT]\n"
                 "          auth-code CODE [CONFIG_KEY] | auth-code-browser CODE | auth-code-plain CODE\n"
                 "          profile BEARER [--bypass] | continue-token BEARER TARGET [SCOPE [REDIRECT [TYPE]]]\n"
                 "          continue-parse TEXT | authorize-url DEVICE_ID | logout-url | revoke DT [VERSION]\n"
                 "          browser-urls | clear-caches\n"
                 "          helper-path | helper-proxy USER PASSWORD | helper-signout GUID\n"
                 "          helper-identity DT DEVICE_ID PROFILE [--new-dt] | helper-get|helper-delete SERVICE ACCOUNT\n"
                 "          helper-save SERVICE ACCOUNT DATA | update-identity DT [--new-dt] | tav-status\n");
    return 64;
}

// The production endpoints with the hosts given on the command line.
class HostEndpoints : public OrvexEndpointConfig {
public:
    HostEndpoints(std::string host, std::string delegation) : host_(std::move(host)), delegation_(std::move(delegation)) {}
    std::string GetTavHost() const override { return host_.empty() ? OrvexEndpointConfig::GetTavHost() : host_; }
    std::string GetDelegationServiceHost() const override {
        return delegation_.empty() ? OrvexEndpointConfig::GetDelegationServiceHost() : delegation_;
    }

private:
    std::string host_;
    std::string delegation_;
};

void Print(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    std::cout << Json::writeString(builder, value) << std::endl;
}

Json::Value Result(const std::string& command, ZolInternalStatus status) {
    Json::Value line(Json::objectValue);
    line["command"] = command;
    line["status"] = static_cast<Json::UInt>(status);
    line["publicStatus"] = static_cast<Json::Int>(MapInternalStatusToZolStatusCode(status));
    return line;
}

// The identity-status file, read as the sign-in watcher reads it: walked without a link (as the console
// user in their home), a regular file with one link of a trusted owner, opened without blocking and
// bounded; anything else reads as empty.
constexpr size_t kMostStatusFileBytes = 64 * 1024;

std::string StatusFileText() {
    std::vector<std::string> paths;
    if (ZolOSUtils::GetTAVStatusFilePaths(paths) != 0 || paths.empty()) return {};
    return ReadTrustedFile(paths.front(), kMostStatusFileBytes).value_or("");
}

// The time the bridge's writes may take ("NEWDT" waits 5 s).
constexpr int64_t kStatusWriteWaitMs = 30000;

// A connector command: false when the name or arguments are not one.
bool RunConnectorCommand(IdentityMgtSystemConnector& connector, const std::vector<std::string>& command,
                         const std::string& deviceId, Json::Value& line, ZolInternalStatus& status) {
    const std::string& name = command[0];
    const size_t n = command.size();
    if (name == "token" && (n == 2 || (n == 3 && command[2] == "--bypass"))) {
        std::string response;
        bool newDeviceToken = false;
        status = connector.FetchAccessTokenFromDeviceToken(command[1], deviceId, response, newDeviceToken, n == 3);
        line = Result(name, status);
        line["response"] = response;
        line["newDeviceToken"] = newDeviceToken;
    } else if (name == "access-token" && n == 2) {
        std::string accessToken, workflow;
        bool newDeviceToken = false;
        status = connector.FetchAccessToken(command[1], deviceId, accessToken, workflow, newDeviceToken);
        line = Result(name, status);
        line["accessToken"] = accessToken;
        line["workflow"] = workflow;
        line["newDeviceToken"] = newDeviceToken;
    } else if (name == "cached" && n == 2) {
        std::string accessToken, response;
        status = connector.GetCachedAccessToken(command[1], accessToken, response);
        line = Result(name, status);
        line["accessToken"] = accessToken;
        line["response"] = response;
    } else if (name == "jump-workflow" && (n == 2 || n == 3)) {
        std::string workflow;
        status = connector.BuildJumpUrlWorkflow(command[1], n == 3 ? command[2] : "", workflow);
        line = Result(name, status);
        line["workflow"] = workflow;
    } else if (name == "auth-code" && (n == 2 || n == 3)) {
        std::string deviceToken, accessToken, response;
        uint64_t expiresIn = 0;
        bool profileInResponse = false;
        status = connector.FetchDeviceTokenForAuthCode(command[1], deviceId, n == 3 ? command[2] : "", deviceToken,
                                                       accessToken, expiresIn, profileInResponse, response);
        line = Result(name, status);
        line["deviceToken"] = deviceToken;
        line["accessToken"] = accessToken;
        line["expiresIn"] = Json::UInt64(expiresIn);
        line["profileInResponse"] = profileInResponse;
        line["response"] = response;
    } else if (name == "auth-code-browser" && n == 2) {
        std::string deviceToken, accessToken, response;
        uint64_t expiresIn = 0;
        status = connector.FetchDeviceTokenFromAuthCodeForSystemBrowser(command[1], deviceId, deviceToken, accessToken,
                                                                        expiresIn, response);
        line = Result(name, status);
        line["deviceToken"] = deviceToken;
        line["accessToken"] = accessToken;
        line["expiresIn"] = Json::UInt64(expiresIn);
        line["response"] = response;
    } else if (name == "auth-code-plain" && n == 2) {
        std::string response;
        uint64_t expiresIn = 0;
        status = connector.FetchAccessTokenForAuthCode(command[1], response, expiresIn);
        line = Result(name, status);
        line["expiresIn"] = Json::UInt64(expiresIn);
        line["response"] = response;
    } else if (name == "profile" && (n == 2 || (n == 3 && command[2] == "--bypass"))) {
        std::string profile;
        status = connector.FetchProfile(command[1], profile, n == 3);
        line = Result(name, status);
        line["profile"] = profile;
    } else if (name == "continue-token" && n >= 3 && n <= 6) {
        std::string response;
        status = connector.FetchContinueToken(command[1], command[2], n > 3 ? command[3] : "", n > 4 ? command[4] : "",
                                              n > 5 ? command[5] : "", response);
        line = Result(name, status);
        line["response"] = response;
    } else if (name == "continue-parse" && n == 2) {
        std::string token;
        status = connector.ParseTAVFetchContinueTokenResponse(command[1], token);
        line = Result(name, status);
        line["continueToken"] = token;
    } else if (name == "authorize-url" && n == 2) {
        status = TAV_SUCCESS;
        line = Result(name, status);
        line["url"] = connector.BuildDeviceAuthorizationQuery(command[1]);
    } else if (name == "logout-url" && n == 1) {
        status = TAV_SUCCESS;
        line = Result(name, status);
        line["url"] = connector.BuildLogoutQuery();
    } else if (name == "revoke" && (n == 2 || n == 3)) {
        int32_t version = 0;
        try {
            version = n == 3 ? std::stoi(command[2]) : 0;
        } catch (...) {
            return false;
        }
        status = connector.RevokeDeviceToken(command[1], version);
        line = Result(name, status);
    } else if (name == "browser-urls" && n == 1) {
        std::string internalUrl, externalUrl;
        status = connector.GetTavSusiInternalExternalBrowserUrls(internalUrl, externalUrl);
        line = Result(name, status);
        line["internalUrl"] = internalUrl;
        line["externalUrl"] = externalUrl;
    } else if (name == "clear-caches" && n == 1) {
        connector.ClearCaches();
        status = TAV_SUCCESS;
        line = Result(name, status);
    } else {
        return false;
    }
    return true;
}

// A bridge command: false when the name or arguments are not one.
bool RunBridgeCommand(const std::vector<std::string>& command, const std::string& deviceId, Json::Value& line,
                      bool& ok) {
    const std::string& name = command[0];
    const std::vector<std::string> args(command.begin() + 1, command.end());
    int status = 0;
    Json::Value out(Json::objectValue);
    if (name == "update-identity" && (args.size() == 1 || (args.size() == 2 && args[1] == "--new-dt"))) {
        std::string profile;
        status = GetZoluHelper()->UpdateIdentity(args[0], deviceId, args.size() == 2, profile);
        out["profile"] = profile;
    } else if (name == "tav-status" && args.empty()) {
        // Only the file written answers 0.
        auto outcome = std::make_shared<std::promise<bool>>();
        std::future<bool> written = outcome->get_future();
        status = GetZoluHelper()->TriggerUpdateTAVStatus([outcome](bool done) { outcome->set_value(done); });
        const bool ended =
            written.wait_for(std::chrono::milliseconds(kStatusWriteWaitMs)) == std::future_status::ready;
        const bool released = ZoluHelper::ReleaseInstanceAndWait(kStatusWriteWaitMs);
        if (status == 0 && !(ended && written.get() && released)) {
            status = 1;
            const std::string error = ended && released ? "the identity-status file was not written"
                                                        : "the identity-status write did not end in time";
            out["error"] = error;
            std::fprintf(stderr, "zol_identity: tav-status: %s\n", error.c_str());
        }
        out["statusFile"] = StatusFileText();
    } else if (name == "tav-status" || name.rfind("helper-", 0) == 0) {
        if (RunPrincipalCommand(name, args, out, status) != KeychainCommandResult::Done) return false;
    } else {
        return false;
    }
    line = Json::Value(Json::objectValue);
    line["command"] = name;
    line["status"] = status;
    for (const auto& member : out.getMemberNames()) line[member] = out[member];
    ok = status == 0;
    return true;
}

}  // namespace

static int Main(int argc, char** argv) {
    std::string host, delegationHost, clientId, clientSecret, scope, userAgent, locale, deviceId = "device-1";
    bool hostGiven = false;
    int i = 1;
    for (; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--", 0) != 0) break;
        if (i + 1 >= argc) return Usage();
        const std::string value = argv[++i];
        if (arg == "--identity-host") host = value, hostGiven = true;
        else if (arg == "--delegation-host") delegationHost = value, hostGiven = true;
        else if (arg == "--client-id") clientId = value;
        else if (arg == "--client-secret") clientSecret = value;
        else if (arg == "--scope") scope = value;
        else if (arg == "--user-agent") userAgent = value;
        else if (arg == "--locale") locale = value;
        else if (arg == "--device-id") deviceId = value;
        else return Usage();
    }
    std::vector<std::vector<std::string>> commands(1);
    for (; i < argc; ++i) {
        if (std::string(argv[i]) == "+") commands.emplace_back();
        else commands.back().push_back(argv[i]);
    }
    for (const auto& command : commands)
        if (command.empty()) return Usage();

    // A client id or scope given alone keeps the reference values for the others.
    if (!clientId.empty() || !scope.empty() || !clientSecret.empty()) {
        if (clientId.empty()) clientId = kReferenceClientId;
        if (clientSecret.empty()) clientSecret = kReferenceClientSecret;
        if (scope.empty()) scope = kReferenceScope;
    }
    std::string osName, osVersion;
    OSUtils::GetOsName(osName);
    OSUtils::GetOsVersion(osVersion);
    std::unique_ptr<IOrvexEndpointConfig> endpoints;
    if (hostGiven) endpoints = std::make_unique<HostEndpoints>(host, delegationHost);
    auto config = std::make_shared<ZolLibConfigInternal>(clientId, clientSecret, scope, "zol_identity", "1.0",
                                                         kZolLibVersion, osName, osVersion, kZolEnvironmentProduction,
                                                         std::move(endpoints));
    if (!userAgent.empty()) config->SetUserAgent(userAgent);
    ZolLibFactory* factory = ZolLibFactory::GetInstance();
    factory->SetLibConfig(config);
    if (!locale.empty()) factory->SetAppRuntimeConfig(std::make_shared<ZolAppRuntimeConfig>(locale, "", ""));
    InstallSigninProviders();
    // Shows what the connector reports instead of handing it to the telemetry service.
    InstallTelemetryRecorder();

    bool allZero = true;
    for (const auto& command : commands) {
        auto connector = factory->CreateTAVConnector("", "", "");
        if (!connector) return 1;
        ZolInternalStatus status = TAV_SUCCESS;
        Json::Value line;
        bool ok = true;
        if (RunConnectorCommand(*connector, command, deviceId, line, status)) {
            ok = status == TAV_SUCCESS;
        } else if (!RunBridgeCommand(command, deviceId, line, ok)) {
            return Usage();
        }
        if (!ok) allZero = false;
        Print(line);
    }

    // The bridge's status-file writes end before the summary.
    ZoluHelper::ReleaseInstanceAndWait(kStatusWriteWaitMs);
    Json::Value summary(Json::objectValue);
    summary["events"] = Json::Value(Json::arrayValue);
    for (const auto& event : RecordedNetworkEvents()) {
        Json::Value item(Json::objectValue);
        item["subType"] = event.subType;
        item["status"] = event.status;
        item["httpCode"] = event.httpCode;
        item["errorText"] = event.errorText;
        item["osError"] = event.osError;
        item["apiName"] = event.apiName;
        item["contextGuid"] = event.contextGuid;
        item["type"] = event.type;
        summary["events"].append(item);
    }
    RecordedIdentityHookCalls hooks = RecordedIdentityHooks();
    summary["storedTokens"] = Json::Value(Json::arrayValue);
    for (const auto& [token, profile] : hooks.storedDeviceTokens) {
        Json::Value item(Json::objectValue);
        item["deviceToken"] = token;
        item["profile"] = profile;
        summary["storedTokens"].append(item);
    }
    summary["tokenInvalidations"] = hooks.tokenInvalidations;
    summary["statusFile"] = StatusFileText();
    Print(summary);
    return allZero ? 0 : 1;
}

int main(int argc, char** argv) {
    return lumaris::platform::ownfiles::RunProgram({"zol_identity", 1}, argc, argv, Main);
}
