#pragma once
// Running outside programs: posix_spawn with an argument vector, never a shell.
#include <string>
#include <vector>

namespace lumaris::platform {

struct ToolRun {
    bool started = false;  // the program could be started
    int exitStatus = -1;   // exit code; -1 when it did not exit normally
    std::string output;    // standard output and standard error, interleaved as written
    bool truncated = false;
};

// Runs argv[0] (a path) with the arguments, standard input from /dev/null, standard output and
// standard error into one pipe; waits for the end and returns what it wrote. At most maxOutput
// bytes are kept (the rest is read and dropped, and `truncated` set).
ToolRun RunTool(const std::vector<std::string>& argv, size_t maxOutput = 16u << 20);

// The same with standard error on /dev/null: `output` holds standard output alone.
ToolRun RunToolForOutput(const std::vector<std::string>& argv, size_t maxOutput = 16u << 20);

// Starts argv[0] without waiting for it; a background thread collects its exit. True when started.
bool StartTool(const std::vector<std::string>& argv);

// Runs argv[0] with standard input, output and error on /dev/null and waits at most `timeoutMs`
// for its exit. Its exit status; -1 when it could not be started or did not exit normally; -2 when
// it is still running at the timeout (a background thread then collects its exit).
int RunToolQuietly(const std::vector<std::string>& argv, int timeoutMs);

// The path of an outside tool: the profile's "tools" map entry for `name`, else `fallback`.
std::string ToolPath(const std::string& name, const std::string& fallback);

}  // namespace lumaris::platform
