// Watches the single-sign-on flag file and the identity-status file of the profile's console user
// and prints one JSON line per event:
//   {"event":"watching","flagFile":...,"statusFile":...}
//   {"event":"auth-check","trigger":3,"ms":...}     ms: milliseconds since the start
//   {"event":"identity-status","ms":...}
//   {"event":"stopped"}                            at SIGTERM or SIGINT, or after --seconds N
#include <json/value.h>
#include <json/writer.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>

#include "platform/ownfiles/ProgramStart.h"
#include "signin/http/FileWatchObserver.h"
#include "signin/http/ZolSSOHandler.h"

namespace {

using Clock = std::chrono::steady_clock;
// Callbacks and the main thread both print, so each line is written whole under this lock.
std::mutex gOutput;
// Set during static initialisation, before Main runs. It is the zero point for both the "ms"
// values and the --seconds limit, so time spent setting up counts against that limit.
const Clock::time_point gStart = Clock::now();

void Print(const Json::Value& line) {
    Json::StreamWriterBuilder builder;
    // An empty indentation keeps the whole object on one line, which gives readers one event per
    // line.
    builder["indentation"] = "";
    std::lock_guard<std::mutex> lock(gOutput);
    std::cout << Json::writeString(builder, line) << std::endl;
}

// Uses the steady clock, so a change of the wall clock does not shift the values. The cast
// truncates: 1.2349 s gives 1234.
Json::Int64 Elapsed() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - gStart).count();
}

int Usage() {
    std::cerr << "usage: zol_sso_watch [--seconds N]\n"
                 "Watches the sign-on flag file and the identity-status file in the console user's\n"
                 "\"Library/Application Support/Orvex\" (LUMARIS_PLATFORM_PROFILE) and prints a JSON\n"
                 "line per callback until SIGTERM/SIGINT or N seconds.\n";
    return 2;
}

}  // namespace

static int Main(int argc, char** argv) {
    // -1 means no limit. Zero is a valid limit and ends the run right after the "watching" line.
    long seconds = -1;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--seconds" && i + 1 < argc) {
            char* end = nullptr;
            seconds = std::strtol(argv[++i], &end, 10);
            // Trailing text such as "5s" is refused, and so are negative numbers, which keeps -1
            // free to mean no limit.
            if (!end || *end || seconds < 0) return Usage();
        } else {
            return Usage();
        }
    }

    // Signals are taken by sigtimedwait below; every thread started later inherits the mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    // A signal that arrives during setup stays pending until the wait loop takes it, so the run
    // still ends through Stop and the "stopped" line.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    using orvex::zol::internal::ZolSSOHandler;
    auto handler = ZolSSOHandler::Initialize(
        [](orvex::zolcontroller::AuthCheckTrigger trigger) {
            Json::Value line;
            line["event"] = "auth-check";
            line["trigger"] = static_cast<int>(trigger);
            line["ms"] = Elapsed();
            Print(line);
        },
        [] {
            Json::Value line;
            line["event"] = "identity-status";
            line["ms"] = Elapsed();
            Print(line);
        });
    if (handler->FlagFilePath().empty()) {
        std::cerr << "zol_sso_watch: no folder for the flag file (see the sign-in log)\n";
        return 1;
    }

    std::mutex readyMutex;
    std::condition_variable readyCv;
    bool ready = false;
    // Registered before StartWatching, otherwise a watch that starts quickly could report before
    // anyone listens.
    orvex::zol::internal::fswatch::SetWatchStartedObserver([&](const std::string&) {
        std::lock_guard<std::mutex> lock(readyMutex);
        ready = true;
        readyCv.notify_all();
    });
    handler->StartWatching();
    {
        // The watch is in place before the line tells anyone to write.
        std::unique_lock<std::mutex> lock(readyMutex);
        // The predicate covers a report that came before this wait began. After ten seconds the
        // run goes on regardless, with a note on stderr.
        readyCv.wait_for(lock, std::chrono::seconds(10), [&] { return ready; });
    }
    Json::Value watching;
    watching["event"] = "watching";
    watching["flagFile"] = handler->FlagFilePath();
    watching["statusFile"] = handler->StatusFilePath();
    Print(watching);
    if (!ready) std::cerr << "zol_sso_watch: the folder could not be watched\n";

    for (;;) {
        int got;
        if (seconds >= 0) {
            // Recomputed on each pass, so an interrupted wait does not extend the limit. With
            // --seconds 10 and 2.5 s gone, 7.5 s is left: 7 s and 500000000 ns.
            auto left = std::chrono::seconds(seconds) - (Clock::now() - gStart);
            if (left <= Clock::duration::zero()) break;
            auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            timespec timeout{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
            got = sigtimedwait(&signals, nullptr, &timeout);
            // EAGAIN means the time ran out. Other failures, such as an interrupted wait, go round
            // the loop again.
            if (got < 0 && errno == EAGAIN) break;
        } else {
            got = sigwaitinfo(&signals, nullptr);
        }
        if (got == SIGTERM || got == SIGINT) break;
    }
    handler->Stop();
    // The observer refers to locals of this function, so it is removed before they go out of
    // scope.
    orvex::zol::internal::fswatch::SetWatchStartedObserver({});
    Json::Value stopped;
    stopped["event"] = "stopped";
    Print(stopped);
    return 0;
}

int main(int argc, char** argv) {
    return lumaris::platform::ownfiles::RunProgram({"zol_sso_watch", 1}, argc, argv, Main);
}
