// zol_client lib [options] <operation>...: configures the library in this process (unless
// --no-config, or the first operation is "config") and runs the operations in order, one line each:
// "<operation>\t<status>\t<message>" and the payload's fields as name=value. Tokens and passwords are
// shown only as their SHA-256 hex ("-" when empty).
#include "tools/zol_client_lib.h"

#include <cstdio>
#include <iomanip>
#include <map>
#include <sstream>

#include "platform/crypto/Digest.h"
#include "signin/api/ZolLibApi.h"
#include "signin/base/ZolAppLibConfig.h"
#include "signin/base/ZolLibConfigInternal.h"
#include "signin/base/ZolLibFactory.h"
#include "signin/storage/InMemoryStorage.h"

namespace zol = orvex::zol;
namespace internal = orvex::zol::internal;

namespace {

// Lets two tokens be compared without showing them: equal input gives equal text. "-" stands for
// an empty input and "?" for a digest that could not be computed.
std::string Digest(const std::string& text) {
    if (text.empty()) return "-";
    std::vector<uint8_t> out;
    if (!lumaris::platform::ComputeDigest(lumaris::platform::DigestKind::Sha256, text.data(), text.size(), out))
        return "?";
    std::ostringstream hex;
    // The width applies to one output only, so it is set again for each byte, and the cast stops
    // the byte from being written as a character. A byte of 10 becomes "0a".
    for (uint8_t byte : out) hex << std::hex << std::setw(2) << std::setfill('0') << static_cast<int>(byte);
    return hex.str();
}

// The third tab is written only when there are fields, so a line without a payload ends at the
// message.
void Line(const std::string& operation, const std::error_code& status, const std::string& fields = "") {
    std::printf("%s\t%d\t%s%s%s\n", operation.c_str(), status.value(), status.message().c_str(),
                fields.empty() ? "" : "\t", fields.c_str());
    std::fflush(stdout);
}

// Gives a plain status number the error_code form that Line needs to print a message.
std::error_code Code(int32_t value) {
    return zol::make_error_code(static_cast<zol::ZolStatusCode>(value));
}

// The operation's own options ("--name value" pairs and bare flags) up to the next operation.
struct Operation {
    std::string name;
    // A flag is stored with an empty value, so test it with count; option() in Run returns the
    // same empty string for a flag that is present and one that is absent.
    std::map<std::string, std::string> options;
    std::vector<std::string> words;
};

// These names also mark where one operation's arguments end and the next begin, so a positional
// word can't equal one of them. A name added here needs a branch in Run, or it will do nothing and
// still return 0.
const std::vector<std::string> kOperations = {"config",     "reinit",   "principal",    "authorize",
                                              "token",      "cached-token", "continue-token", "proxy-set",
                                              "proxy-get",  "susi-urls", "invalidate",   "runtime",
                                              "memory-principal"};
// Any other word starting with "--" takes the next word as its value, so a new bare flag must be
// listed here or it would swallow what follows, even an operation name.
const std::vector<std::string> kFlags = {"--force", "--store", "--no-store"};

bool IsOperation(const std::string& word) {
    for (const auto& name : kOperations)
        if (name == word) return true;
    return false;
}

bool IsFlag(const std::string& word) {
    for (const auto& flag : kFlags)
        if (flag == word) return true;
    return false;
}

// stoll throws when there are no digits or the number is out of range, and both become false. For
// "12x" it reads 2 of 3 characters, so the size comparison refuses it.
bool ParseNumber(const std::string& text, long long& value) {
    try {
        size_t used = 0;
        value = std::stoll(text, &used, 10);
        return used == text.size();
    } catch (...) {
        return false;
    }
}

// Returns 1 only for a wrong argument count. A failing library status is printed and still returns
// 0, so later operations run and the exit code doesn't show it.
int Run(zol::ZolLibApi& api, const zol::ZolAppLibConfig& config, const Operation& op) {
    auto option = [&](const char* name) {
        auto found = op.options.find(name);
        return found == op.options.end() ? std::string() : found->second;
    };
    if (op.name == "config") {
        auto result = api.SetConfig(config);
        // Read after SetConfig, so the environment shown is the one held once the call has been
        // made.
        auto lib = internal::ZolLibFactory::GetInstance()->GetLibConfig();
        std::string fields = "value=" + std::to_string(result.GetResult() ? result.GetResult()->GetValue() : -1);
        if (lib) fields += " environment=" + std::to_string(lib->GetEnvironment());
        Line(op.name, result.GetStatus(), fields);
    } else if (op.name == "runtime") {
        const std::string locale = op.words.empty() ? "en_US" : op.words[0];
        Line(op.name, api.SetAppRuntimeConfig(zol::ZolAppRuntimeConfig(locale, "", "")));
    } else if (op.name == "reinit") {
        std::printf("reinit\t%s\n", api.ReInit() ? "true" : "false");
    } else if (op.name == "principal") {
        auto result = api.GetPrincipal();
        std::string fields;
        if (auto p = result.GetResult())
            fields = "identifier=" + p->GetIdentifierForTavInteraction() + " device_token=" +
                     Digest(p->GetDeviceToken()) + " user_guid=" + p->GetUserGuid();
        Line(op.name, result.GetStatus(), fields);
    } else if (op.name == "memory-principal") {
        auto* memory = api.GetInMemoryStorage();
        // "-" covers both a missing in-memory store and an empty principal.
        std::printf("memory-principal\t%s\n", memory ? Digest(memory->GetPrincipal()).c_str() : "-");
    } else if (op.name == "authorize") {
        zol::WorkflowResult workflow(option("--id"), option("--instance"), "", option("--type"), option("--url"));
        auto result = api.ProcessAuthorizationResult(workflow);
        Line(op.name, result.GetStatus());
    } else if (op.name == "token") {
        auto result = api.TavAccessToken(op.options.count("--force") > 0);
        std::string fields;
        if (auto t = result.GetResult()) {
            fields = "token=" + Digest(t->GetAccessToken());
            if (!t->GetWorkflow().empty()) fields += " workflow=" + t->GetWorkflow();
        }
        Line(op.name, result.GetStatus(), fields);
    } else if (op.name == "cached-token") {
        auto result = api.TavCachedAccessToken();
        Line(op.name, result.status, "token=" + Digest(result.accessToken));
    } else if (op.name == "continue-token") {
        auto result = api.TavContinueToken(option("--bearer"), option("--target-client"), option("--redirect-uri"),
                                           option("--target-scope"), option("--response-type"));
        std::string fields;
        if (auto t = result.GetResult()) fields = "response=" + t->GetContinueToken();
        Line(op.name, result.GetStatus(), fields);
    } else if (op.name == "proxy-set") {
        // Returns before anything is printed, and the caller then drops the remaining operations.
        if (op.words.size() != 2) return 1;
        Line(op.name, api.SetProxyCredentials(op.words[0], op.words[1], op.options.count("--store") > 0));
    } else if (op.name == "proxy-get") {
        auto result = api.GetProxyCredentials();
        std::string fields;
        if (auto p = result.GetResult()) fields = "user=" + p->GetUserName() + " password=" + Digest(p->GetPassword());
        Line(op.name, result.GetStatus(), fields);
    } else if (op.name == "susi-urls") {
        std::string internalUrl, externalUrl;
        const int32_t status = api.GetTavSusiInternalExternalBrowserUrls(internalUrl, externalUrl);
        Line(op.name, Code(status), "internal=" + internalUrl + " external=" + externalUrl);
    } else if (op.name == "invalidate") {
        api.HandleTokenInvalidation();
        std::printf("invalidate\tdone\n");
    }
    // Covers the branches that print directly instead of through Line.
    std::fflush(stdout);
    return 0;
}

}  // namespace

// Parses the whole command line before the first library call, so a malformed word near the end
// returns 1 with nothing run.
int RunLibCommand(const std::vector<std::string>& args) {
    zol::ZolAppLibConfig config("zol_client", "1.0", "", "", "", false, zol::kZolEnvironmentDiscover, 0, false);
    bool configure = true;
    size_t i = 0;
    // Only words in option position are tested as operation names; a value is skipped by the inner
    // increment, so "--app token" sets the AppID to "token".
    for (; i < args.size() && !IsOperation(args[i]); ++i) {
        const std::string& arg = args[i];
        if (arg == "--no-config") {
            configure = false;
            continue;
        }
        if (i + 1 >= args.size()) return 1;
        const std::string& value = args[++i];
        if (arg == "--app") config.AppID = value;
        else if (arg == "--version") config.AppVersion = value;
        else if (arg == "--client-id") config.ClientID = value;
        else if (arg == "--secret") config.ClientSecret = value;
        else if (arg == "--scope") config.Scope = value;
        else if (arg == "--ext-client-id") config.ExternalBrowserClient.ClientID = value;
        else if (arg == "--ext-secret") config.ExternalBrowserClient.ClientSecret = value;
        else if (arg == "--environment") {
            long long number = 0;
            // Checked before the narrowing cast, which would turn -1 into 4294967295.
            if (!ParseNumber(value, number) || number < 0 || number > 0xffffffffLL) return 1;
            config.Environment = static_cast<uint32_t>(number);
        } else {
            return 1;
        }
    }
    std::vector<Operation> operations;
    for (; i < args.size(); ++i) {
        if (!IsOperation(args[i])) return 1;
        Operation op{args[i], {}, {}};
        // Looks one word ahead, so i stops on the last word used and the outer loop steps onto the
        // next operation. For "token --force proxy-get", i goes from 0 to 1, stops there, and the
        // outer loop moves to 2.
        while (i + 1 < args.size() && !IsOperation(args[i + 1])) {
            const std::string& word = args[++i];
            if (IsFlag(word)) {
                op.options[word] = "";
            } else if (word.rfind("--", 0) == 0) {
                if (i + 1 >= args.size()) return 1;
                // Taken without a look at its content, so an option's value may be an operation
                // name.
                op.options[word] = args[++i];
            } else {
                op.words.push_back(word);
            }
        }
        operations.push_back(std::move(op));
    }
    if (operations.empty()) return 1;
    zol::ZolLibApi api;
    // A leading config operation makes this call itself and prints its result; here the result is
    // not shown. With --no-config, a config operation in the list still configures.
    if (configure && operations.front().name != "config") api.SetConfig(config);
    for (const auto& op : operations)
        if (Run(api, config, op) != 0) return 1;
    return 0;
}
