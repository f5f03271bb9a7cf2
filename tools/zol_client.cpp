// Tries the sign-in library's records and helpers from a shell.
//
//   zol_client status <value>...          message and category of each status value
//   zol_client environment [<value>]      the environment configuring resolves (6, the default:
//                                         discovered from ZOL_ENVIRONMENT, else 5)
//   zol_client endpoints <environment>    the four service hosts and the eight service paths
//   zol_client config [<environment>]     the resolved configuration of an application that gives no
//                                         client identity (the client secret is never printed)
//   zol_client descriptor                 reads a workflow descriptor on standard input and prints it
//                                         as written back, or "refused"
//   zol_client redirect <url>             the code, the device token and their AuthorizationUrlStatus
//   zol_client token <device-token>       the device, user, token and client ids of a device token
//   zol_client digest <text>              SHA-512 hex and SHA-256 base64url of the text
//   zol_client telemetry [options]        sign-in telemetry submit calls from standard input, the
//                                         events as JSON (zol_client_telemetry.cpp)
//   zol_client lib [options] <operation>...
//                                         the library's public operations in this process (see
//                                         zol_client_lib.cpp and the usage text)
//   zol_client controller [options]       a sign-in controller driven by commands on standard input
//                                         (see zol_client_controller.cpp)
//   zol_client sso-paths [--status]       the single-sign-on flag-file paths (with --status the
//                                         identity-status file paths), one a line
//
// The platform profile (LUMARIS_PLATFORM_PROFILE) places the system folders and may name loopback
// service origins ("signinServices"). Exit status: 0 done, 1 usage error, 2 the input was refused.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/ownfiles/ProgramStart.h"
#include "signin/base/CryptoUtils.h"
#include "signin/base/DeviceToken.h"
#include "signin/base/OrvexEndpointConfig.h"
#include "signin/base/UrlQuery.h"
#include "signin/base/WorkflowEntity.h"
#include "signin/base/ZolAppLibConfig.h"
#include "signin/base/ZolEnvironment.h"
#include "signin/base/ZolLibConfigInternal.h"
#include "signin/base/ZolStatusCode.h"
#include "signin/storage/ZoluHelper.h"
#include "tools/zol_client_controller.h"
#include "tools/zol_client_lib.h"
#include "tools/zol_client_telemetry.h"

namespace zol = orvex::zol;
namespace internal = orvex::zol::internal;

namespace {

constexpr const char* kUsage =
    "usage: zol_client <command> [arguments]\n"
    "  status <value>...          message and category of each status value\n"
    "  environment [<value>]      the environment configuring resolves (6 or none: discovered)\n"
    "  endpoints <environment>    the four service hosts and the eight service paths\n"
    "  config [<environment>]     the resolved configuration with the default client identity\n"
    "  descriptor                 workflow descriptor on standard input, written back or \"refused\"\n"
    "  redirect <url>             code, device token and their AuthorizationUrlStatus\n"
    "  token <device-token>       the fields of a device token\n"
    "  digest <text>              SHA-512 hex and SHA-256 base64url of the text\n"
    "  telemetry [--no-config | --app A --version V --environment E --client-id C --secret S --scope S]\n"
    "            [--runtime-mode M] [--counts] [--post [--wait S]]\n"
    "                             one telemetry submit call per line on standard input\n"
    "                             (\"<function> <JSON array of arguments>\"); prints each event's JSON,\n"
    "                             or with --post runs the ingest service: posts them, waits S seconds\n"
    "                             (default 0), shuts down\n"
    "  lib [--no-config] [--app A --version V --environment E --client-id C --secret S --scope P\n"
    "       --ext-client-id C --ext-secret S] <operation>...\n"
    "                             operations, one result line each: config, runtime [locale], reinit,\n"
    "                             principal, memory-principal, token [--force], cached-token,\n"
    "                             continue-token --bearer T --target-client C [--redirect-uri U\n"
    "                             --target-scope S --response-type R], authorize --id I --type T\n"
    "                             --instance N --url U, proxy-set USER PASSWORD [--store|--no-store],\n"
    "                             proxy-get, susi-urls, invalidate\n"
    "  controller [library options] [--locale L] [--headless] [--run-mode N]\n"
    "                             commands on standard input: start, signin, profile <id>,\n"
    "                             workflow <id>, wait data-ready|workflow-ready [s], stop\n"
    "                             follow <id>, authorize <id>,\n"
    "                             continue <id> [--response URL] [--extra URL],\n"
    "                             token [--force], token-result <id>, guid, has-token, device-id,\n"
    "                             proxy-set USER PASSWORD [--store], proxy-get, post-logs [KB], events\n"
    "  sso-paths [--status]       the single-sign-on flag-file paths (--status: identity-status files)\n";

bool ParseNumber(const std::string& text, long long& value) {
    try {
        size_t used = 0;
        value = std::stoll(text, &used, 10);
        return used == text.size();
    } catch (...) {
        return false;
    }
}

bool ParseEnvironment(const std::string& text, uint32_t& environment) {
    long long value = 0;
    if (!ParseNumber(text, value) || value < 0 || value > 0xffffffffLL) return false;
    environment = static_cast<uint32_t>(value);
    return true;
}

int Status(const std::vector<std::string>& args) {
    if (args.empty()) return 1;
    for (const auto& arg : args) {
        long long value = 0;
        if (!ParseNumber(arg, value) || value < INT32_MIN || value > INT32_MAX) {
            std::fprintf(stderr, "zol_client: not a 32-bit value: %s\n", arg.c_str());
            return 1;
        }
        auto code = zol::make_error_code(static_cast<zol::ZolStatusCode>(value));
        std::printf("%d\t%s\t%s\n", code.value(), code.message().c_str(), code.category().name());
    }
    return 0;
}

int Environment(const std::vector<std::string>& args) {
    uint32_t environment = zol::kZolEnvironmentDiscover;
    if (args.size() > 1 || (args.size() == 1 && !ParseEnvironment(args[0], environment))) return 1;
    std::printf("%u\n", internal::ResolveEnvironment(environment));
    return 0;
}

void PrintEndpoints(const internal::IOrvexEndpointConfig& config) {
    std::printf("identity: %s\n", config.GetTavHost().c_str());
    std::printf("delegation: %s\n", config.GetDelegationServiceHost().c_str());
    std::printf("ingest: %s\n", config.GetIngestUrl().c_str());
    std::printf("logCollection: %s\n", config.GetLogCollectionHost().c_str());
    std::printf("token path: %s\n", config.GetTavTokenPath().c_str());
    std::printf("profile path: %s\n", config.GetTavProfilePath().c_str());
    std::printf("invalidate token path: %s\n", config.GetTavInvalidateTokenPath().c_str());
    std::printf("invalidate token v2 path: %s\n", config.GetTavInvalidateTokenV2Path().c_str());
    std::printf("jump token path: %s\n", config.GetTavJumpTokenPath().c_str());
    std::printf("authorize path: %s\n", config.GetTavAuthorizePath().c_str());
    std::printf("logout path: %s\n", config.GetTavLogoutPath().c_str());
    std::printf("log collection path: %s\n", config.GetLogCollectionPath().c_str());
}

int Endpoints(const std::vector<std::string>& args) {
    uint32_t environment = 0;
    if (args.size() != 1 || !ParseEnvironment(args[0], environment)) return 1;
    PrintEndpoints(internal::OrvexEndpointConfig(environment));
    return 0;
}

int Config(const std::vector<std::string>& args) {
    uint32_t environment = zol::kZolEnvironmentDiscover;
    if (args.size() > 1 || (args.size() == 1 && !ParseEnvironment(args[0], environment))) return 1;
    zol::ZolAppLibConfig app("zol_client", "1.0", "", "", "", false, environment, 0, false);
    auto config = internal::ZolLibConfigInternal::FromAppConfig(app);
    std::printf("environment: %u\n", config->GetEnvironment());
    std::printf("client id: %s\n", config->GetClientId().c_str());
    std::printf("client secret: (%zu characters, not shown)\n", config->GetClientSecret().size());
    std::printf("scope: %s\n", config->GetScope().c_str());
    std::printf("user agent: %s\n", config->GetUserAgent().c_str());
    std::printf("redirect origin: %s\n", config->GetRedirectOrigin().c_str());
    PrintEndpoints(*config->GetEndpointConfig());
    return 0;
}

int Descriptor(const std::vector<std::string>& args) {
    if (!args.empty()) return 1;
    std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    bool ok = false;
    auto entity = internal::WorkflowEntity::FromJson(text, ok);
    std::string written;
    if (!entity || !entity->ToJson(written)) {
        std::printf("refused\n");
        return 2;
    }
    std::printf("%s\n", written.c_str());
    return 0;
}

int Redirect(const std::vector<std::string>& args) {
    if (args.size() != 1) return 1;
    std::string code, token;
    int32_t codeStatus = internal::GetCodeFromAuthorizationUrl(args[0], code);
    int32_t tokenStatus = internal::GetDeviceTokenFromAuthorizationUrl(args[0], token);
    std::printf("code: %s\n", code.c_str());
    std::printf("code status: %d\n", codeStatus);
    std::printf("device_token: %s\n", token.c_str());
    std::printf("device_token status: %d\n", tokenStatus);
    return 0;
}

int Token(const std::vector<std::string>& args) {
    if (args.size() != 1) return 1;
    std::string deviceId, userId, id, clientId;
    if (!internal::ParseDeviceToken("zol_client", args[0], deviceId, userId, id, clientId)) {
        std::printf("refused\n");
        return 2;
    }
    std::printf("device_id: %s\nuser_id: %s\nid: %s\nclient_id: %s\n", deviceId.c_str(), userId.c_str(), id.c_str(),
                clientId.c_str());
    return 0;
}

int Digest(const std::vector<std::string>& args) {
    if (args.size() != 1) return 1;
    std::string sha512, sha256;
    if (!internal::CryptoUtils::GetSha512HexDigest(args[0], sha512) ||
        !internal::CryptoUtils::GetSha256Base64Url(args[0], sha256)) {
        std::printf("refused\n");
        return 2;
    }
    std::printf("sha512: %s\nsha256 base64url: %s\n", sha512.c_str(), sha256.c_str());
    return 0;
}

}  // namespace

static int Main(int argc, char** argv) {
    if (argc < 2 || std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h") {
        std::fputs(kUsage, argc < 2 ? stderr : stdout);
        return argc < 2 ? 1 : 0;
    }
    const std::string command = argv[1];
    const std::vector<std::string> args(argv + 2, argv + argc);
    int result = 1;
    if (command == "status")
        result = Status(args);
    else if (command == "environment")
        result = Environment(args);
    else if (command == "endpoints")
        result = Endpoints(args);
    else if (command == "config")
        result = Config(args);
    else if (command == "descriptor")
        result = Descriptor(args);
    else if (command == "redirect")
        result = Redirect(args);
    else if (command == "token")
        result = Token(args);
    else if (command == "digest")
        result = Digest(args);
    else if (command == "sso-paths")
        result = RunSsoPaths(args);
    else if (command == "telemetry")
        result = ZolClientTelemetry(args);
    else if (command == "lib")
        result = RunLibCommand(args);
    else if (command == "controller")
        result = RunControllerDriver(args);
    if (result == 1) std::fputs(kUsage, stderr);
    // The helper bridge's status-file writes run on threads of their own: they end before the
    // process's statics go.
    internal::ZoluHelper::ReleaseInstanceAndWait(10000);
    return result;
}

int main(int argc, char** argv) {
    return lumaris::platform::ownfiles::RunProgram({"zol_client", 1}, argc, argv, Main);
}
