// Tries the sign-in library's identity connector from a shell.
//
//   zol_identity [--identity-host URL] [--client-id C] [--client-secret S] [--scope SC] [--user-agent UA]
//                [--locale L] [--device-id D] CMD ARG... [+ CMD ARG...]...
//
// Commands: token DT [--bypass] | access-token DT | cached DT | jump-workflow URL [REDIRECT].
// Commands joined by "+" run in this one process and share its caches and throttle. Each prints one
// JSON line {command, status, publicStatus, ...outputs}; a last line holds the recorded network
// events, the device tokens handed over for storage and the number of status triggers.
// Exits 0 when every command gave 0, 1 otherwise, 64 for a bad argument.
#include <json/value.h>
#include <json/writer.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "signin/api/OrvexEndpointConfig.h"
#include "signin/api/ZolAppLibConfig.h"
#include "signin/api/ZolLibConfigInternal.h"
#include "signin/api/ZolLibFactory.h"
#include "signin/api/LibraryVersion.h"
#include "signin/http/IdentityHooks.h"
#include "signin/http/SigninProviders.h"
#include "signin/http/TAVConnector.h"
#include "signin/platform/OSUtils.h"
#include "signin/platform/ZolTelemetryRecorder.h"

using namespace orvex::zol;
using namespace orvex::zol::internal;

namespace {

int Usage() {
    std::fprintf(stderr,
                 "usage: zol_identity [--identity-host URL] [--client-id C] [--client-secret S] [--scope SC]\n"
                 "                    [--user-agent UA] [--locale L] [--device-id D] CMD ARG... [+ CMD ARG...]...\n"
                 "commands: token DT [--bypass] | access-token DT | cached DT | jump-workflow URL [REDIRECT]\n");
    return 64;
}

// The production endpoints with the identity host given on the command line.
class HostEndpoints : public OrvexEndpointConfig {
public:
    explicit HostEndpoints(std::string host) : host_(std::move(host)) {}
    std::string GetTavHost() const override { return host_; }

private:
    std::string host_;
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

}  // namespace

int main(int argc, char** argv) {
    std::string host, clientId, clientSecret, scope, userAgent, locale, deviceId = "device-1";
    bool hostGiven = false;
    int i = 1;
    for (; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--", 0) != 0) break;
        if (i + 1 >= argc) return Usage();
        const std::string value = argv[++i];
        if (arg == "--identity-host") host = value, hostGiven = true;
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
    if (hostGiven) endpoints = std::make_unique<HostEndpoints>(host);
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
        const std::string& name = command[0];
        auto connector = factory->CreateTAVConnector("", "", "");
        if (!connector) return 1;
        ZolInternalStatus status;
        Json::Value line;
        if (name == "token" && (command.size() == 2 || (command.size() == 3 && command[2] == "--bypass"))) {
            std::string response;
            bool newDeviceToken = false;
            status = connector->FetchAccessTokenFromDeviceToken(command[1], deviceId, response, newDeviceToken,
                                                                command.size() == 3);
            line = Result(name, status);
            line["response"] = response;
            line["newDeviceToken"] = newDeviceToken;
        } else if (name == "access-token" && command.size() == 2) {
            std::string accessToken, workflow;
            bool newDeviceToken = false;
            status = connector->FetchAccessToken(command[1], deviceId, accessToken, workflow, newDeviceToken);
            line = Result(name, status);
            line["accessToken"] = accessToken;
            line["workflow"] = workflow;
            line["newDeviceToken"] = newDeviceToken;
        } else if (name == "cached" && command.size() == 2) {
            std::string accessToken, response;
            status = connector->GetCachedAccessToken(command[1], accessToken, response);
            line = Result(name, status);
            line["accessToken"] = accessToken;
            line["response"] = response;
        } else if (name == "jump-workflow" && (command.size() == 2 || command.size() == 3)) {
            std::string workflow;
            status = connector->BuildJumpUrlWorkflow(command[1], command.size() == 3 ? command[2] : "", workflow);
            line = Result(name, status);
            line["workflow"] = workflow;
        } else {
            return Usage();
        }
        if (status != TAV_SUCCESS) allZero = false;
        Print(line);
    }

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
    summary["statusTriggers"] = hooks.statusTriggers;
    Print(summary);
    return allZero ? 0 : 1;
}
