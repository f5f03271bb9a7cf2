// zol_client controller: drives a sign-in controller from commands on standard input.
//
//   zol_client controller [library options] [--locale L] [--headless] [--run-mode N]
//
// Library options (defaults as zol_client lib: application "zol_client" "1.0", environment discovered): --app A --version V --environment E --client-id C --secret S --scope S
// --ext-client-id C --ext-secret S --ext-enabled. Commands, one a line:
//   start                  constructs the controller, InitializeProfileUpdates, InitializeWorkflows
//   signin                 SignInWithoutSpinner: prints "request <id>"
//   profile <id>           "profile <id> <status>" and the user profile JSON when there is one
//   workflow <id>          "workflow <id> <descriptor>"
//   wait data-ready|workflow-ready [s]   waits (30 s by default) for the next such callback not yet
//                          waited for; "timeout" when none came
//   stop                   destroys the controller (every task is joined)
//   follow, authorize, continue, token, token-result, guid, has-token, device-id, proxy-set,
//   proxy-get, post-logs, events   see zol_client_controller_workflows.cpp
// Callbacks are printed as they fire: "data-ready <id>", "workflow-ready <id>".
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "signin/controller/ZolController.h"
#include "signin/controller/ZolLibraryApi.h"
#include "tools/zol_client_controller.h"

namespace {

using orvex::zolcontroller::ZolController;

struct Options {
    orvex::zol::ZolAppLibConfig config;
    std::string locale = "en_US";
    bool headless = false;
};

// Held for a whole line of output, since callbacks print as they fire and may do so while the
// command loop is printing an answer.
std::mutex gOutMutex;

// The text and its newline go out in one write, and the flush follows at once because a piped
// stdout is normally buffered in blocks, which would leave a program reading the answers waiting.
void Print(const std::string& line) {
    std::lock_guard<std::mutex> lock(gOutMutex);
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// Queue between the controller's callbacks, which Add, and the wait command, which takes entries
// out. A callback that fires before its wait command is read still counts, because its kind stays
// queued. Ids are printed but not stored, so a wait can't pick out one request.
class Events {
public:
    // Prints before queueing, so the callback's line is out before a wait can return on it and the
    // next command can answer. Print has released the output lock by the time mutex_ is taken, so
    // the two locks are never nested here.
    void Add(const std::string& kind, unsigned long id) {
        Print(kind + " " + std::to_string(id));
        std::lock_guard<std::mutex> lock(mutex_);
        unseen_.push_back(kind);
        changed_.notify_all();
    }
    bool Wait(const std::string& kind, int seconds) {
        std::unique_lock<std::mutex> lock(mutex_);
        // Runs with mutex_ held and removes just the oldest entry of the wanted kind. With
        // data-ready, workflow-ready, data-ready queued, a wait for workflow-ready takes the
        // middle one and leaves two entries for two later data-ready waits.
        auto take = [&] {
            for (auto it = unseen_.begin(); it != unseen_.end(); ++it)
                if (*it == kind) {
                    unseen_.erase(it);
                    return true;
                }
            return false;
        };
        // The predicate is tested before any sleep, so an entry already queued returns at once,
        // even with 0 seconds; false means the time ran out without a match.
        return changed_.wait_for(lock, std::chrono::seconds(seconds), take);
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::string> unseen_;
};

// Sets the defaults, then lets the arguments overwrite them, the last one winning when an option
// is repeated. False means an unknown option, a missing value or a malformed number, and options
// may then be partly filled.
bool ParseOptions(const std::vector<std::string>& args, Options& options) {
    auto& c = options.config;
    c.AppID = "zol_client";
    c.AppVersion = "1.0";
    c.Environment = orvex::zol::kZolEnvironmentDiscover;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Takes the following word as the value and moves the loop past it. The reference a was
        // bound before the move, so it still names the option afterwards.
        auto next = [&](std::string& out) {
            if (i + 1 >= args.size()) return false;
            out = args[++i];
            return true;
        };
        std::string number;
        if (a == "--app") {
            if (!next(c.AppID)) return false;
        } else if (a == "--version") {
            if (!next(c.AppVersion)) return false;
        } else if (a == "--client-id") {
            if (!next(c.ClientID)) return false;
        } else if (a == "--secret") {
            if (!next(c.ClientSecret)) return false;
        } else if (a == "--scope") {
            if (!next(c.Scope)) return false;
        } else if (a == "--ext-client-id") {
            if (!next(c.ExternalBrowserClient.ClientID)) return false;
        } else if (a == "--ext-secret") {
            if (!next(c.ExternalBrowserClient.ClientSecret)) return false;
        } else if (a == "--ext-enabled") {
            c.ExternalBrowserClient.Enabled = true;
        } else if (a == "--locale") {
            if (!next(options.locale)) return false;
        } else if (a == "--headless") {
            options.headless = true;
        } else if (a == "--environment" || a == "--run-mode") {
            if (!next(number)) return false;
            char* end = nullptr;
            const long value = std::strtol(number.c_str(), &end, 10);
            // strtol stops at the first character it can't use, so "12x" leaves end on the x and
            // is refused. An empty word needs its own test, because end then already points at the
            // terminator.
            if (number.empty() || *end != '\0') return false;
            if (a == "--environment")
                c.Environment = static_cast<uint32_t>(value);
            else
                c.ZolRunMode = static_cast<int32_t>(value);
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

int RunControllerDriver(const std::vector<std::string>& args) {
    Options options;
    if (!ParseOptions(args, options)) {
        std::fputs(
            "usage: zol_client controller [--app A --version V --environment E --client-id C --secret S --scope S "
            "--ext-client-id C --ext-secret S --ext-enabled] [--locale L] [--headless] [--run-mode N]\n",
            stderr);
        return 1;
    }
    // Must outlive the controller, whose callbacks hold a reference to it. It also outlives a stop
    // and a new start, so callbacks not yet waited for carry over.
    Events events;
    std::unique_ptr<ZolController> controller;
    for (std::string line; std::getline(std::cin, line);) {
        std::istringstream words(line);
        std::string command;
        if (!(words >> command)) continue;
        if (command == "start") {
            // Destroys a running controller before the next one is constructed; the assignment
            // alone would build the new one while the old still existed.
            controller.reset();
            controller = std::make_unique<ZolController>(options.config, orvex::zolcontroller::MakeZolLibApi());
            // With --headless the callback is empty, so nothing queues workflow-ready and a wait
            // for it ends in "timeout".
            auto workflowReady = options.headless ? orvex::zolcontroller::RequestCallback()
                                                  : [&events](unsigned long id) { events.Add("workflow-ready", id); };
            auto answer = controller->InitializeProfileUpdates(
                [&events](unsigned long id) { events.Add("data-ready", id); }, workflowReady, 5000);
            Print("start " + std::to_string(answer.GetStatus().value()));
            controller->InitializeWorkflows(orvex::zol::ZolAppRuntimeConfig(options.locale, "zol_client", "1"),
                                            true);
        } else if (command == "stop") {
            controller.reset();
            Print("stopped");
        } else if (command == "events") {
            // Handled ahead of the controller check so that the events can still be listed after
            // stop.
            PrintRecordedControllerEvents(Print);
        } else if (!controller) {
            // Every branch below this one uses the controller, so a command that needs it belongs
            // after this check.
            Print("error: no controller (start first)");
        } else if (command == "signin") {
            Print("request " + std::to_string(controller->SignInWithoutSpinner()));
        } else if (command == "profile" || command == "workflow") {
            unsigned long id = 0;
            if (!(words >> id)) {
                Print("error: " + command + " needs a request id");
                continue;
            }
            if (command == "workflow") {
                Print("workflow " + std::to_string(id) + " " + controller->GetWorkflow(id));
                continue;
            }
            auto result = controller->GetProfile(id);
            std::string line = "profile " + std::to_string(id) + " " + std::to_string(result.GetStatus().value());
            if (result.GetResult() && !result.GetResult()->GetProfile().GetUserProfileJson().empty())
                line += " " + result.GetResult()->GetProfile().GetUserProfileJson();
            Print(line);
        } else if (command == "wait") {
            std::string kind;
            int seconds = 30;
            // When the number is left out, the extraction fails at the end of the line and seconds
            // keeps its 30.
            words >> kind >> seconds;
            if (kind != "data-ready" && kind != "workflow-ready") {
                Print("error: wait data-ready|workflow-ready [s]");
                continue;
            }
            // Blocks the command loop, so a script can pipe in all its commands at once and still
            // run in step with the callbacks. Success prints nothing here, as the callback has
            // already printed its line.
            if (!events.Wait(kind, seconds)) Print("timeout");
        } else if (RunControllerWorkflowCommand(*controller, command, words, Print,
                                                [&events](unsigned long id) { events.Add("data-ready", id); })) {
            // answered
        } else {
            Print("error: unknown command " + command);
        }
    }
    controller.reset();
    return 0;
}
