// Process launch of the library's helper application.
#include "platform/process/Spawn.h"
#include "signin/platform/HelperOutput.h"
#include "signin/platform/LibraryLog.h"
#include "signin/platform/OSUtils.h"

namespace orvex::zol::internal {
namespace process = lumaris::platform;

namespace {

// Keeps the text before the last slash: /opt/x/tool gives /opt/x, /tool gives the root folder, and
// a bare tool gives the current folder.
std::string FolderOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

}  // namespace

// Without wait, 0 means only that the program started, and status, text and pairs are left
// untouched. With wait, 0 means that the program ran and ParseHelperOutput accepted its output.
// Exceptions become 1.
int32_t OSUtils::CreateNewProcess(const std::string& path, const std::vector<std::string>& arguments,
                                  int32_t& status, std::string& text, KeyValueList* pairs, bool wait,
                                  int32_t) {
    try {
        // A program that cannot be run (missing, not executable, a folder) fails to start: 1.
        if (path.empty()) return 1;
        std::vector<std::string> argv;
        argv.reserve(arguments.size() + 1);
        // The path goes first because, by convention, argv[0] is the program itself.
        argv.push_back(path);
        argv.insert(argv.end(), arguments.begin(), arguments.end());

        if (!wait) {
            process::SpawnOptions options;
            options.stdinFromNull = true;
            options.outputToNull = true;
            options.closeOtherFds = true;
            options.workingFolder = FolderOf(path);
            process::Spawned child = process::SpawnProgram(argv, options);
            if (!child.ok()) return 1;
            // A child that has ended stays a zombie until its parent waits for it, and this branch
            // returns without waiting.
            process::ReapInBackground(child.pid);
            return 0;
        }

        process::StreamsRun run = process::RunForStreams(argv);
        if (!run.why.empty()) {
            WithLibraryLogger("OSUtils",
                              [&](Logger& log) { log.LogError("", "%s: %s", "CreateNewProcess", run.why.c_str()); });
            return 1;
        }
        if (!run.started) return 1;
        const long size = static_cast<long>(run.output.size());
        WithLibraryLogger("OSUtils",
                          [&](Logger& log) { log.LogInfo("%s: CurrentSize:%ld", "CreateNewProcess", size); });
        // Text on the error stream is logged but does not fail the call; from here the result
        // depends on the parsed output alone.
        if (!run.errors.empty()) {
            WithLibraryLogger("OSUtils", [&](Logger& log) {
                log.LogError("", "%s: Error from process: %s", "CreateNewProcess", run.errors.c_str());
            });
        }
        return ParseHelperOutput(run.output, status, text, pairs) ? 0 : 1;
    } catch (...) {
        return 1;
    }
}

}  // namespace orvex::zol::internal
