// One road of root's into a console user's home, as a program of its own: the root cases start it
// with fork and exec only, so that the road runs in a process with no thread of the test's (a child
// forked while a test's thread holds a lock of the allocator would wait for it for good).
//
//   home_road [--exchange=<name>] signin <folder> <file>   the sign-in library's log
//   home_road [--exchange=<name>] installer <file>         the installer's log
//   home_road [--exchange=<name>] engine <home> <uid> <gid> the download engine's log folder and DLM.log
//   home_road open-application <bundle> <lines>            starts a bundle; the lines it logs go to <lines>
//
// With --exchange, a folder made at <name> is exchanged with "others" beside it right after it is made.
// Exit status: 1 when the log was taken (the start made), 0 when refused, 2 on a wrong call.
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "download/engine/EngineLogFolder.h"
#include "foundation/LogTargetDefault.h"
#include "foundation/Logger.h"
#include "foundation/ProcessUtils.h"
#include "platform/homefiles/HomeFiles.h"
#include "signin/platform/LogTargetDefault.h"

namespace {

// Writes every line it is given to a file.
class LineFile : public oobe::Logger {
public:
    explicit LineFile(const std::string& path) : oobe::Logger("HomeRoad"), out_(path) {}
    void VLog(int32_t, const char*, const char*, const char* format, va_list args) override
        __attribute__((format(printf, 5, 0))) {
        char text[4096];
        std::vsnprintf(text, sizeof text, format, args);
        out_ << text << '\n' << std::flush;
    }

private:
    std::ofstream out_;
};

bool Run(const std::vector<std::string>& args) {
    const std::string& road = args[0];
    if (road == "signin" && args.size() == 3) {
        orvex::zol::internal::LogTargetDefault target("ZOL");
        return target.Open(args[2].c_str(), args[1].c_str()) && target.Open();
    }
    if (road == "installer" && args.size() == 2) {
        oobe::LogTargetDefault target("YVM");
        return target.Open(args[1].c_str(), nullptr) && target.Initialize();
    }
    if (road == "engine" && args.size() == 4) {
        std::string folder;
        const gde::LogFolderOwner owner{static_cast<uid_t>(std::stoul(args[2])),
                                        static_cast<gid_t>(std::stoul(args[3]))};
        return gde::prepareEngineLogFolder(args[1], owner, folder);
    }
    if (road == "open-application" && args.size() == 3) {
        LineFile logger(args[2]);
        ProcessUtils::OpenApplication(args[1], {}, &logger);
        return true;
    }
    ::_exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    const std::string exchange = "--exchange=";
    if (!args.empty() && args[0].rfind(exchange, 0) == 0) {
        const std::string name = args[0].substr(exchange.size());
        lumaris::platform::homefiles::testhooks::SetAfterFolderMade(
            [name](int dirFd, const std::string& made) {
                if (made == name) (void)::renameat2(dirFd, "others", dirFd, made.c_str(), RENAME_EXCHANGE);
            });
        args.erase(args.begin());
    }
    if (args.empty()) return 2;
    // Ends as the forked child of the cases did, without the exit handlers of the libraries it used.
    ::_exit(Run(args) ? 1 : 0);
}
