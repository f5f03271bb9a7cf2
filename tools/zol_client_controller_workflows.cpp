// zol_client controller: web workflows, continuation, access tokens and queries.
//   follow <id>            plays the page: fetches the request's workflow entryUrl without following
//                          redirects; prints "follow <id> <HTTP status> <redirect location>" and keeps
//                          the location for authorize and continue
//   authorize <id>         ProcessAuthorizationResultSync with the kept location: "authorize <id> <status>"
//   continue <id> [--response URL] [--extra URL]   ContinueRequestAfterWorkflow with the descriptor's
//                          id, instanceId, version and type and the kept location (or URL); --extra
//                          is what a synchronous authorization ("SyncAuth" on) processes instead
//   events                 the controller's telemetry events recorded so far, oldest first, one a
//                          line: "event <function> <sub-type> <status> [<workflow id>]"; also after
//                          stop, when every task has ended (a request's events may follow its callbacks)
//   token [--force]        GetTavAccessToken: "request <id>"; its data callback prints "data-ready <id>"
//   token-result <id>      "token-result <id> <status> <token response>"
//   guid | has-token | device-id | proxy-get    the query's answer
//   proxy-set USER PASSWORD [--store]           "proxy-set <status>"
//   post-logs [KB]         one log posting now (PostLogFile with the threshold KB, default 0, the
//                          largest file 2000 KB and 30 files): "post-logs true|false"
//
// zol_client sso-paths [--status]: the single-sign-on flag-file paths, or with --status the
// identity-status file paths ("NEWDT", "TAV_ACTIVE"), one a line.
#include <json/reader.h>
#include <json/value.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>

#include "platform/http/Session.h"
#include "platform/http/Transfer.h"
#include "signin/base/WorkflowResult.h"
#include "signin/base/ZolOSUtils.h"
#include "signin/controller/ZolController.h"
#include "signin/telemetry/ZolProfileWorkflowEvents.h"
#include "tools/zol_client_controller.h"

namespace {

using orvex::zolcontroller::ZolController;

std::mutex gLocationsMutex;
std::map<unsigned long, std::string> gLocations;  // request id -> the page's redirect location

Json::Value ParseJson(const std::string& text) {
    Json::Value value;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors)) return Json::Value();
    return value;
}

std::string Location(unsigned long id) {
    std::lock_guard<std::mutex> lock(gLocationsMutex);
    auto it = gLocations.find(id);
    return it == gLocations.end() ? std::string() : it->second;
}

// GET without following redirects: the status and the Location header.
bool Fetch(const std::string& url, long& status, std::string& location) {
    namespace http = lumaris::platform::http;
    http::Session session;
    http::Request request;
    request.url = url;
    request.followRedirects = false;
    http::Transfer transfer(session, request);
    if (!transfer.Start()) return false;
    if (transfer.WaitForEnd(std::chrono::seconds(30)) != http::Transfer::Wait::Ready || !transfer.Ended()) return false;
    status = transfer.GetResponse().status;
    location = transfer.GetResponse().headers.Get("Location");
    return status != 0;
}

}  // namespace

bool RunControllerWorkflowCommand(ZolController& controller, const std::string& command, std::istringstream& words,
                                  const std::function<void(const std::string&)>& print,
                                  const std::function<void(unsigned long)>& dataReady) {
    if (command == "follow" || command == "authorize" || command == "continue" || command == "token-result") {
        unsigned long id = 0;
        if (!(words >> id)) {
            print("error: " + command + " needs a request id");
            return true;
        }
        if (command == "token-result") {
            auto result = controller.GetTavAccessToken(id);
            std::string line = "token-result " + std::to_string(id) + " " + std::to_string(result.GetStatus().value());
            if (result.GetResult() && !result.GetResult()->GetAccessToken().empty())
                line += " " + result.GetResult()->GetAccessToken();
            print(line);
            return true;
        }
        const Json::Value descriptor = ParseJson(controller.GetWorkflow(id));
        if (command == "follow") {
            long status = 0;
            std::string location;
            const std::string entry = descriptor.isObject() ? descriptor["entryUrl"].asString() : std::string();
            if (entry.empty() || !Fetch(entry, status, location)) {
                print("follow " + std::to_string(id) + " failed");
                return true;
            }
            {
                std::lock_guard<std::mutex> lock(gLocationsMutex);
                gLocations[id] = location;
            }
            print("follow " + std::to_string(id) + " " + std::to_string(status) + " " + location);
            return true;
        }
        std::string response = Location(id);
        std::string extra;
        std::string option;
        while (words >> option) {
            if (option == "--response") words >> response;
            if (option == "--extra") words >> extra;
        }
        auto text = [&](const char* member) {
            return descriptor.isObject() ? descriptor[member].asString() : std::string();
        };
        orvex::zol::WorkflowResult result(text("id"), text("instanceId"), text("version"), text("type"), response);
        result.extra = extra;
        if (command == "authorize") {
            auto answer = controller.ProcessAuthorizationResultSync(result);
            print("authorize " + std::to_string(id) + " " + std::to_string(answer.GetStatus().value()));
        } else {
            controller.ContinueRequestAfterWorkflow(result);
            print("continued " + std::to_string(id));
        }
        return true;
    }
    if (command == "token") {
        std::string option;
        bool force = false;
        while (words >> option) force = force || option == "--force";
        const unsigned long id =
            controller.GetTavAccessToken(dataReady, orvex::zolcontroller::RequestCallback(), force);
        print("request " + std::to_string(id));
        return true;
    }
    if (command == "guid") {
        print("guid " + controller.GetCurrentUserGuid());
        return true;
    }
    if (command == "has-token") {
        print(std::string("has-token ") + (controller.HasDeviceToken() ? "true" : "false"));
        return true;
    }
    if (command == "device-id") {
        auto answer = controller.GetDeviceIdentifier();
        print("device-id " + std::to_string(answer.status.value()) + " " + answer.identifier);
        return true;
    }
    if (command == "proxy-set") {
        std::string user, password, option;
        words >> user >> password;
        bool store = false;
        while (words >> option) store = store || option == "--store";
        print("proxy-set " + std::to_string(controller.SetProxyCredentials(user, password, store).value()));
        return true;
    }
    if (command == "proxy-get") {
        auto answer = controller.GetProxyCredentials();
        std::string line = "proxy-get " + std::to_string(answer.GetStatus().value());
        if (answer.GetResult()) line += " " + answer.GetResult()->GetUserName();  // the password is not shown
        print(line);
        return true;
    }
    if (command == "post-logs") {
        uint64_t thresholdKb = 0;
        words >> thresholdKb;
        print(std::string("post-logs ") + (controller.PostLogFile(thresholdKb, 2000, 30) ? "true" : "false"));
        return true;
    }
    return false;
}

void PrintRecordedControllerEvents(const std::function<void(const std::string&)>& print) {
    for (const auto& event : orvex::zol::internal::RecordedControllerEvents()) {
        std::string workflowId;
        const Json::Value workflow = ParseJson(event.workflowJson);
        if (workflow.isObject() && workflow["id"].isString()) workflowId = workflow["id"].asString();
        print("event " + event.function + " " + std::to_string(event.subType) + " " + std::to_string(event.status) +
              (workflowId.empty() ? "" : " " + workflowId));
    }
}

int RunSsoPaths(const std::vector<std::string>& args) {
    const bool statusFiles = args.size() == 1 && args[0] == "--status";
    if (!args.empty() && !statusFiles) return 1;
    std::vector<std::string> paths;
    const int32_t status = statusFiles ? orvex::zol::internal::ZolOSUtils::GetTAVStatusFilePaths(paths)
                                       : orvex::zol::internal::ZolOSUtils::GetSSOFilePaths(paths);
    for (const auto& path : paths) std::printf("%s\n", path.c_str());
    return status == 0 ? 0 : 2;
}
