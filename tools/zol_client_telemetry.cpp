// zol_client telemetry [configuration options | --no-config] [--runtime-mode <m>] [--counts]
//
// Reads one submit call per line, "<function> <JSON array of arguments>", hands it to the sign-in
// telemetry and prints the JSON of every event handed to the ingest manager (as the ingest post
// writes it), or "not sent: no identity" when the event has neither device nor user id. With
// --counts it prints "<sub-type> kind=<k> count=<n>" per success-counter entry at the end.
// Configuration options, as zol_client lib: --app --version --environment --client-id --secret
// --scope --ext-client-id --ext-secret; --no-config leaves the library unconfigured. Runtime mode
// 1 by default; only 1 and 5 run the telemetry service. Arguments per function: see kCalls below
// (details: {"installedPath", "sharedLibrariesPath", "userAgent", "storageKind"} or null; a profile
// result: {"status", "errorCode", "userProfile"}, or {"status"} without payload; a workflow entity:
// its JSON text, "" for none). "SetUserFromProfile [<profile result>]" sets the user id.
// --post [--wait <seconds>]: the ingest service runs for real instead: the events are posted to the
// configuration's ingest URL (only a loopback origin, e.g. the profile's signinServices "ingest";
// anything else is refused with status 1), the driver waits the given seconds (default 0) after the
// last line and shuts the service down (its closing post included). Nothing is printed per event.
// Exit status: 0 done, 1 usage error, 2 a line was refused (the others still run).
#include "tools/zol_client_telemetry.h"

#include <json/value.h>
#include <json/writer.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>
#include <iostream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/json/ReadJson.h"
#include "signin/base/ZolAppLibConfig.h"
#include "signin/base/ZolLibConfigInternal.h"
#include "signin/base/ZolLibFactory.h"
#include "signin/telemetry/SigninProviders.h"
#include "signin/telemetry/ZolIngestContext.h"
#include "signin/telemetry/ZolIngestEventFilter.h"
#include "signin/telemetry/ZolIngestManager.h"
#include "signin/telemetry/ZolNetworkEvents.h"
#include "signin/telemetry/ZolProfileEvents.h"
#include "signin/telemetry/ZolStorageEvents.h"
#include "signin/telemetry/ZolWorkflowEvents.h"

namespace zol = orvex::zol;
namespace internal = orvex::zol::internal;

namespace {

// The arguments of one call, read by position with their type checked.
class Args {
public:
    // Keeps only a reference to the caller's array, so an Args must not outlive the JSON value it
    // was made from.
    explicit Args(const Json::Value& array) : array_(array) {}
    // Runs first in each entry of Calls(). The count must match exactly, so a missing or surplus
    // argument refuses the line before any value is read or anything is submitted.
    void Expect(Json::ArrayIndex count) const {
        if (array_.size() != count)
            throw std::invalid_argument("expected " + std::to_string(count) + " arguments, got " +
                                        std::to_string(array_.size()));
    }
    // JsonCpp's isInt checks the range as well as the type: 2147483647 passes, while 2147483648 is
    // refused here and has to go through I64. A number such as 3.0, with no fractional part, also
    // counts as an integer.
    int32_t I32(Json::ArrayIndex i) const {
        if (!At(i).isInt()) throw Bad(i, "a 32-bit integer");
        return At(i).asInt();
    }
    int64_t I64(Json::ArrayIndex i) const {
        if (!At(i).isInt64()) throw Bad(i, "a 64-bit integer");
        return At(i).asInt64();
    }
    // Refuses negative numbers instead of letting them wrap: -1 fails isUInt64 and so never
    // becomes a huge count.
    uint64_t U64(Json::ArrayIndex i) const {
        if (!At(i).isUInt64()) throw Bad(i, "a non-negative integer");
        return At(i).asUInt64();
    }
    // Takes JSON true or false alone; 0 and 1 are numbers and are refused.
    bool Flag(Json::ArrayIndex i) const {
        if (!At(i).isBool()) throw Bad(i, "true or false");
        return At(i).asBool();
    }
    std::string Text(Json::ArrayIndex i) const {
        if (!At(i).isString()) throw Bad(i, "a text");
        return At(i).asString();
    }
    // Null gives default-constructed details, and a member left out keeps its default. A path or
    // user agent that is present but null is refused, because Member insists on a string once the
    // name exists.
    internal::ZolStorageEventDetails Details(Json::ArrayIndex i) const {
        internal::ZolStorageEventDetails details;
        const Json::Value& value = At(i);
        if (value.isNull()) return details;
        if (!value.isObject()) throw Bad(i, "a details object or null");
        details.installedPath = Member(value, "installedPath", i);
        details.sharedLibrariesPath = Member(value, "sharedLibrariesPath", i);
        details.userAgent = Member(value, "userAgent", i);
        if (value.isMember("storageKind")) {
            if (!value["storageKind"].isInt()) throw Bad(i, "a details object with an integer storageKind");
            details.storageKind = value["storageKind"].asInt();
        }
        return details;
    }
    // Builds one of two shapes: a bare status, or a status with a payload. The payload is made as
    // soon as either errorCode or userProfile is present, and the other one then falls back to 0
    // or an empty text.
    zol::APIStatusResult<zol::GetZolProfileResult> Profile(Json::ArrayIndex i) const {
        const Json::Value& value = At(i);
        // The object test must come first, since JsonCpp does not allow looking up a member by
        // name in a number, text or array. A missing status reads as null, fails isInt and is
        // refused.
        if (!value.isObject() || !value["status"].isInt()) throw Bad(i, "a profile result with an integer status");
        const auto status = static_cast<zol::ZolStatusCode>(value["status"].asInt());
        // With only a status there is no payload at all, which is a different input for the
        // telemetry than a payload with error code 0 and an empty profile.
        if (!value.isMember("errorCode") && !value.isMember("userProfile"))
            return zol::APIStatusResult<zol::GetZolProfileResult>(status);
        if (value.isMember("errorCode") && !value["errorCode"].isInt()) throw Bad(i, "an integer errorCode");
        const int code = value.get("errorCode", 0).asInt();
        // The error code is placed in the ZolStatusCategory. For example {"status": 2,
        // "errorCode": 5} gives status 2 with a payload holding code 5 and an empty profile text.
        auto payload = std::make_shared<zol::GetZolProfileResult>(
            "", zol::ZolProfileData(Member(value, "userProfile", i), 0),
            std::error_code(code, zol::ZolStatusCategory()));
        return zol::APIStatusResult<zol::GetZolProfileResult>(status, payload);
    }
    // A workflow entity from its JSON text; none for "" or text that does not parse.
    std::shared_ptr<internal::WorkflowEntity> Entity(Json::ArrayIndex i) const {
        const std::string text = Text(i);
        if (text.empty()) return nullptr;
        // FromJson needs this flag as an output, but it is not consulted afterwards; the returned
        // pointer alone tells the submit call whether there is an entity.
        bool ok = true;
        return internal::WorkflowEntity::FromJson(text, ok);
    }

private:
    // JsonCpp's const operator[] returns a null value for an index past the end, so a wrong index
    // in the table ends in Bad for the typed readers, not in a read outside the array. Details
    // would take it as null.
    const Json::Value& At(Json::ArrayIndex i) const { return array_[i]; }
    // Only builds the exception; the caller throws it. Positions are reported from 1, so index 0
    // appears as "argument 1".
    static std::invalid_argument Bad(Json::ArrayIndex i, const char* what) {
        return std::invalid_argument("argument " + std::to_string(i + 1) + " is not " + what);
    }
    // An absent member gives an empty text, while a present one of another type throws. The lookup
    // is on a const object, so it never adds the name to it.
    static std::string Member(const Json::Value& object, const char* name, Json::ArrayIndex i) {
        if (!object.isMember(name)) return {};
        if (!object[name].isString()) throw Bad(i, "an object whose texts are texts");
        return object[name].asString();
    }
    // Refers to the arguments value of the current input line, which lives until the end of that
    // loop pass.
    const Json::Value& array_;
};

using Call = std::function<void(const Args&)>;

// Maps the function name on an input line to a lambda that checks the count, converts the
// arguments and calls the telemetry. To add a function, add an entry whose Expect count equals the
// highest index it reads plus one. The map is built on first use and deliberately left allocated,
// so it is not destroyed during static destruction at exit.
const std::map<std::string, Call>& Calls() {
    using namespace internal;
    static const auto* calls = new std::map<std::string, Call>{
        {"CreateAndSubmitZolNetworkIngestEvent",
         [](const Args& a) {
             a.Expect(11);
             // All conversions finish before the submit function is entered, so one bad argument
             // means nothing is submitted for the line. C++ does not fix the order in which they
             // are evaluated, so with several bad arguments any one of them may be the one
             // reported.
             CreateAndSubmitZolNetworkIngestEvent(a.I32(0), a.Text(1), a.Text(2), a.I32(3), a.I32(4), a.Text(5),
                                                  a.I64(6), a.Text(7), a.Text(8), a.I32(9), a.U64(10));
         }},
        {"SubmitZolNetworkIngestEventForTavResponse",
         [](const Args& a) {
             a.Expect(10);
             SubmitZolNetworkIngestEventForTavResponse(a.I32(0), a.Text(1), a.Text(2), a.I32(3), a.I32(4), a.Text(5),
                                                       a.I64(6), a.Text(7), a.Text(8), a.Flag(9));
         }},
        {"SubmitZolNetworkIngestEventWithDetails",
         [](const Args& a) {
             a.Expect(10);
             SubmitZolNetworkIngestEventWithDetails(a.I32(0), a.Text(1), a.Text(2), a.I32(3), a.I32(4), a.Text(5),
                                                    a.I64(6), a.Text(7), a.Text(8), a.I32(9));
         }},
        {"SubmitZolNetworkSummaryEvent",
         [](const Args& a) {
             a.Expect(2);
             SubmitZolNetworkSummaryEvent(a.I32(0), a.U64(1));
         }},
        {"CreateAndSubmitZolWorkflowIngestEvent",
         [](const Args& a) {
             a.Expect(15);
             CreateAndSubmitZolWorkflowIngestEvent(a.I32(0), a.Text(1), a.Text(2), a.Text(3), a.Text(4), a.Text(5),
                                                   a.Text(6), a.Text(7), a.Text(8), a.I32(9), a.Text(10), a.Text(11),
                                                   a.I32(12), a.U64(13), a.Flag(14));
         }},
        {"SubmitZolWorkflowIngestEvent",
         [](const Args& a) {
             a.Expect(5);
             SubmitZolWorkflowIngestEvent(a.I32(0), a.I32(1), a.Text(2), a.Flag(3), a.Flag(4));
         }},
        {"SubmitZolWorkflowIngestEventForBrowser",
         [](const Args& a) {
             a.Expect(8);
             // Entity may pass a null pointer here, which is how a line says that there is no
             // workflow entity.
             SubmitZolWorkflowIngestEventForBrowser(a.I32(0), a.I32(1), a.Text(2), a.Text(3), a.Text(4), a.Entity(5),
                                                    a.I32(6), a.Flag(7));
         }},
        {"SubmitZolWorkflowIngestEventForWorkflow",
         [](const Args& a) {
             a.Expect(6);
             SubmitZolWorkflowIngestEventForWorkflow(a.I32(0), a.I32(1), a.Text(2), a.Text(3), a.Text(4), a.Flag(5));
         }},
        {"SubmitZolWorkflowIngestEventWithDimensions",
         [](const Args& a) {
             a.Expect(6);
             SubmitZolWorkflowIngestEventWithDimensions(a.I32(0), a.Text(1), a.Profile(2), a.I32(3), a.Text(4),
                                                        a.Flag(5));
         }},
        {"SubmitZolWorkflowSummaryEvent",
         [](const Args& a) {
             a.Expect(2);
             SubmitZolWorkflowSummaryEvent(a.I32(0), a.U64(1));
         }},
        {"CreateAndSubmitZolProfileIngestEvent",
         [](const Args& a) {
             a.Expect(6);
             CreateAndSubmitZolProfileIngestEvent(a.I32(0), a.Text(1), a.Text(2), a.I32(3), a.I32(4), a.I32(5));
         }},
        {"SubmitZolProfileIngestEvent",
         [](const Args& a) {
             a.Expect(3);
             SubmitZolProfileIngestEvent(a.I32(0), a.Profile(1), a.I32(2));
         }},
        {"CreateAndSubmitZolStorageIngestEvent",
         [](const Args& a) {
             a.Expect(8);
             CreateAndSubmitZolStorageIngestEvent(a.I32(0), a.I32(1), a.Text(2), a.Text(3), a.I32(4), a.U64(5),
                                                  a.Details(6), a.Flag(7));
         }},
        {"SubmitZolStorageIngestEvent",
         [](const Args& a) {
             a.Expect(7);
             SubmitZolStorageIngestEvent(a.I32(0), a.I32(1), a.Text(2), a.Text(3), a.I32(4), a.Details(5), a.Flag(6));
         }},
        {"SubmitZolStorageIngestEventForError",
         [](const Args& a) {
             a.Expect(5);
             SubmitZolStorageIngestEventForError(a.I32(0), a.Text(1), a.Flag(2), a.Details(3), a.Flag(4));
         }},
        {"SubmitZolStorageIngestEventForRead",
         [](const Args& a) {
             a.Expect(6);
             SubmitZolStorageIngestEventForRead(a.I32(0), a.Text(1), a.I32(2), a.Flag(3), a.Details(4), a.Flag(5));
         }},
        {"SubmitZolStorageIngestEventForOperation",
         [](const Args& a) {
             a.Expect(6);
             SubmitZolStorageIngestEventForOperation(a.I32(0), a.I32(1), a.Text(2), a.Flag(3), a.Details(4),
                                                     a.Flag(5));
         }},
        {"SubmitZolStorageIngestEventForItem",
         [](const Args& a) {
             a.Expect(7);
             // Unlike the other submit functions in this table, this one takes a text first and
             // its integer second, so the input line must follow that order.
             SubmitZolStorageIngestEventForItem(a.Text(0), a.I32(1), a.Text(2), a.Flag(3), a.Text(4), a.Details(5),
                                                a.Flag(6));
         }},
        {"SubmitZolStorageSummaryEvent",
         [](const Args& a) {
             a.Expect(2);
             SubmitZolStorageSummaryEvent(a.I32(0), a.U64(1));
         }},
        {"SetUserFromProfile",
         [](const Args& a) {
             a.Expect(1);
             // Works on the shared context and not on an event, so place this line before the
             // submit lines that should be affected by it.
             ZolIngestContext::GetInstance()->SetUserFromProfile(a.Profile(0));
         }},
    };
    return *calls;
}

// The defaults describe a run without options: configured as "zol_client" 1.0 with empty
// credentials, runtime mode 1, events printed and not posted.
struct Options {
    bool configure = true;
    bool counts = false;
    bool post = false;
    long long waitSeconds = 0;
    int32_t runtimeMode = 1;
    zol::ZolAppLibConfig app{"zol_client", "1.0", "", "", "", false, zol::kZolEnvironmentDiscover, 0, false};
};

// Accepts a whole decimal number within low and high, both included. Comparing used with the text
// length refuses trailing characters such as "5x"; empty, non-numeric or overflowing text makes
// stoll throw, which also gives false. The output may already have been overwritten when the range
// test fails, so use it only after true.
bool ParseInt(const std::string& text, long long low, long long high, long long& value) {
    try {
        size_t used = 0;
        value = std::stoll(text, &used, 10);
        return used == text.size() && value >= low && value <= high;
    } catch (...) {
        return false;
    }
}

// The three flags are handled first and skip the rest of the loop; every other name consumes the
// next argument as its value, whatever it looks like, so "--app --post" sets the application id to
// "--post". When an option is repeated, the last one wins.
bool ParseOptions(const std::vector<std::string>& args, Options& options) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& name = args[i];
        if (name == "--no-config") {
            options.configure = false;
            continue;
        }
        if (name == "--counts") {
            options.counts = true;
            continue;
        }
        if (name == "--post") {
            options.post = true;
            continue;
        }
        // Reached only by names that need a value, so one standing last is a usage error. An
        // unknown name standing last ends here too.
        if (i + 1 >= args.size()) return false;
        const std::string& value = args[++i];
        long long number = 0;
        if (name == "--wait") {
            // 86400 is still accepted and 86401 is a usage error, as is a negative wait.
            if (!ParseInt(value, 0, 86400, number)) return false;
            options.waitSeconds = number;
        } else if (name == "--runtime-mode") {
            if (!ParseInt(value, INT32_MIN, INT32_MAX, number)) return false;
            options.runtimeMode = static_cast<int32_t>(number);
        } else if (name == "--environment") {
            // The limits are those of uint32_t, so the cast below cannot wrap: 4294967295 is kept
            // and 4294967296 is refused.
            if (!ParseInt(value, 0, 0xffffffffLL, number)) return false;
            options.app.Environment = static_cast<uint32_t>(number);
        } else if (name == "--app") {
            options.app.AppID = value;
        } else if (name == "--version") {
            options.app.AppVersion = value;
        } else if (name == "--client-id") {
            options.app.ClientID = value;
        } else if (name == "--secret") {
            options.app.ClientSecret = value;
        } else if (name == "--scope") {
            options.app.Scope = value;
        } else if (name == "--ext-client-id") {
            options.app.ExternalBrowserClient.ClientID = value;
        } else if (name == "--ext-secret") {
            options.app.ExternalBrowserClient.ClientSecret = value;
        } else {
            return false;
        }
    }
    return true;
}

// Posts go only to a loopback server (the profile's signinServices "ingest" origin in tests).
bool IsLoopbackUrl(const std::string& url) {
    // Searching with rfind at position 0 is a prefix test. Each entry ends in ":" or "/", so a
    // longer host name that merely begins with "localhost" does not match. Plain http, upper-case
    // spellings and an origin with neither port nor slash do not match either.
    for (const char* origin : {"https://127.0.0.1:", "https://127.0.0.1/", "https://[::1]:", "https://[::1]/",
                               "https://localhost:", "https://localhost/"})
        if (url.rfind(origin, 0) == 0) return true;
    return false;
}

// Called after each non-blank input line, refused ones included, so the printed events follow the
// order of the input. In post mode it returns before TakeEvents, leaving the events to the running
// service.
void PrintHandedOver(bool post) {
    if (post) return;
    for (const auto& event : internal::ZolIngestManager::TakeEvents()) {
        Json::Value root;
        // GetJson returning false is reported as a line of its own, so a reader can still match
        // the output to the submitted events.
        if (!event->GetJson(root)) {
            std::printf("not sent: no identity\n");
            continue;
        }
        // A default StreamWriterBuilder indents its output, so one event normally spans several
        // lines.
        std::printf("%s\n", Json::writeString(Json::StreamWriterBuilder(), root).c_str());
    }
    // Standard output is buffered when it goes to a pipe; flushing here lets a program that feeds
    // lines one by one see the result of each before it sends the next.
    std::fflush(stdout);
}

}  // namespace

// The order of the steps matters: the configuration is set, then the providers are installed or
// the queue is held, and only then is the ingest started and the input read. Each early return
// lies before StartIngest, so a refused start has nothing to shut down.
int ZolClientTelemetry(const std::vector<std::string>& args) {
    Options options;
    if (!ParseOptions(args, options)) return 1;
    // A wait has no effect without posting, so it is treated as a usage error; an explicit "--wait
    // 0" passes because it equals the default.
    if (options.waitSeconds > 0 && !options.post) return 1;
    // Must come before the ingest URL is read below. With --no-config the other configuration
    // options are still parsed but are not used.
    if (options.configure)
        internal::ZolLibFactory::GetInstance()->SetLibConfig(internal::ZolLibConfigInternal::FromAppConfig(options.app));
    if (options.post) {
        auto config = internal::ZolLibFactory::GetInstance()->GetLibConfig();
        const std::string url = config ? config->GetIngestUrl() : std::string();
        // Only a non-empty URL is judged. Without a configuration or with an empty URL the run
        // goes on, since there is no origin to compare.
        if (config && !url.empty() && !IsLoopbackUrl(url)) {
            std::fprintf(stderr, "zol_client: --post sends only to a loopback ingest origin, not %s\n", url.c_str());
            return 1;
        }
        internal::InstallSigninProviders();
    } else {
        // The events stay queued so that each can be printed.
        internal::testhooks::HoldIngestQueue(true);
    }
    // Comes after the hold or the provider installation above, so that the choice is in force
    // before the first event is submitted.
    internal::ZolIngestManager::StartIngest(options.runtimeMode);

    // Becomes 2 at the first refused line and is not reset by later lines that succeed.
    int result = 0;
    std::string line;
    // The counter also advances on skipped blank lines, so the number in an error message is the
    // real line number of the input.
    for (size_t number = 1; std::getline(std::cin, line); ++number) {
        // The carriage return is in the set so that an empty line from a file with Windows line
        // ends also counts as blank.
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        // For "SubmitZolStorageSummaryEvent [7, 3]" the split is at 28: the name is the first 28
        // characters and the rest, "[7, 3]", is the JSON, giving I32(0) = 7 and U64(1) = 3. A line
        // that starts with a blank has an empty name and is refused as unknown.
        const size_t split = line.find_first_of(" \t");
        const std::string function = line.substr(0, split);
        Json::Value arguments;
        std::string error;
        auto call = Calls().find(function);
        try {
            // Thrown inside the try so that an unknown name, bad JSON and a bad argument all end
            // in the same handler with the same message form.
            if (call == Calls().end()) throw std::invalid_argument("unknown function " + function);
            // A bare name stands for an empty argument list. Each function in the table expects at
            // least one argument, so such a line is refused with the argument count in the
            // message.
            const std::string text = split == std::string::npos ? "[]" : line.substr(split + 1);
            if (!lumaris::platform::ReadJson(text, arguments, &error)) throw std::invalid_argument(error);
            // Args reads by position, which JsonCpp does not allow on an object, text or number,
            // so other JSON values are stopped here.
            if (!arguments.isArray()) throw std::invalid_argument("the arguments are not a JSON array");
            call->second(Args(arguments));
        } catch (const std::exception& refused) {
            std::fprintf(stderr, "zol_client: line %zu refused: %s\n", number, refused.what());
            result = 2;
        }
        PrintHandedOver(options.post);
    }
    // Gives the running service time to post before it is shut down; with the default of 0 the
    // shutdown follows at once.
    if (options.post) std::this_thread::sleep_for(std::chrono::seconds(options.waitSeconds));

    // The counters are read after all input and any wait, but before Shutdown, so whatever the
    // shutdown itself does is not reflected in the printed counts.
    if (options.counts) {
        auto* counter = internal::ZolIngestSuccessCounter::GetInstance();
        for (int32_t subType : counter->GetKeys())
            std::printf("%d kind=%d count=%llu\n", subType, counter->GetKind(subType),
                        static_cast<unsigned long long>(counter->TakeCount(subType)));
    }
    internal::ZolIngestManager::Shutdown();
    return result;
}
