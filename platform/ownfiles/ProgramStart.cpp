#include "platform/ownfiles/ProgramStart.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "platform/folders/Profile.h"
#include "platform/homefiles/MadeFolder.h"
#include "platform/homefiles/ShownPath.h"

namespace lumaris::platform::ownfiles {
namespace {

// Kept for the terminate handler, which may run after main has returned.
ProgramEntry gEntry{"", 1};

void Say(const ProgramEntry& entry, const std::string& text) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s\n", entry.name, homefiles::OneLine(text).c_str());
    std::fflush(stderr);
}

std::string Described(std::exception_ptr thrown) {
    try {
        if (thrown) std::rethrow_exception(thrown);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
    }
    return "an exception of unknown type";
}

// An exception nothing caught (on any thread), or a terminate of another cause: one line, the failure
// exit, and nothing else runs.
[[noreturn]] void Terminated() {
    const std::exception_ptr thrown = std::current_exception();
    Say(gEntry, thrown ? "ended by an error nothing handled: " + Described(thrown) : "ended by std::terminate");
    std::_Exit(gEntry.failureExit);
}

}  // namespace

void StartProgram() {
    ::umask(022);
    // A write past the file-size limit the caller set fails (EFBIG) instead of ending the program: a
    // file another user can grow under its writes (a log in their home) never kills it.
    ::signal(SIGXFSZ, SIG_IGN);
}

int RunProgram(const ProgramEntry& entry, int argc, char** argv, int (*body)(int, char**)) {
    StartProgram();
    gEntry = entry;
    std::set_terminate(Terminated);
    try {
        const auto profile = Profile::Current();
        if (entry.needsSystemRoot && profile->FromFile() && profile->SystemRoot() != "/") {
            std::string why;
            const homefiles::HeldFolder root = homefiles::SystemRootFolder(&why);
            if (!root.ok() && (errno == ENOENT || errno == ENOTDIR)) {
                Say(entry, why + "; nothing is made");
                return entry.failureExit;
            }
        }
    } catch (const std::exception& e) {
        Say(entry, e.what());
        return entry.failureExit;
    }
    try {
        return body(argc, argv);
    } catch (const std::exception& e) {
        Say(entry, e.what());
    } catch (...) {
        Say(entry, "an exception of unknown type");
    }
    return entry.failureExit;
}

}  // namespace lumaris::platform::ownfiles
