#pragma once
// What runs for an open program. The kernel follows a script's "#!" line by name: here the
// interpreter it names is opened by the walks as the program was, and that very file is started with
// the script held open for it.
#include <optional>
#include <string>
#include <vector>

#include "platform/homefiles/HomeFiles.h"

namespace lumaris::platform {

// The most of a script's first line the kernel reads (its BINPRM_BUF_SIZE).
constexpr size_t kScriptLineBound = 256;

// The most scripts one start goes through (a script whose interpreter is a script, ...).
constexpr int kScriptDepth = 4;

// A "#!" line as the kernel reads it: the interpreter's path and its one optional argument.
struct ScriptLine {
    bool script = false;  // the file starts with "#!"
    std::string interpreter;
    std::optional<std::string> argument;
    std::string refusal;  // a "#!" line the kernel would not run, or that holds a NUL: why
};

// Reads the first line of the given first bytes of a file (at most kScriptLineBound are looked at).
ScriptLine ParseScriptLine(const std::string& head);

// The program to start and its arguments: for a script its interpreter, with the argv the kernel
// would give it ([interpreter, (argument), /dev/fd/<script>, the original arguments...]).
struct ProgramStart {
    int program = -1;          // close-on-exec, above 2
    std::vector<int> scripts;  // each named to its interpreter as /dev/fd/<n>: to stay open across the exec
    std::vector<std::string> argv;

    ProgramStart() = default;
    ProgramStart(const ProgramStart&) = delete;
    ProgramStart& operator=(const ProgramStart&) = delete;
    ~ProgramStart();
};

// Resolves what starts for the open program programFd (not taken; argv[0] its name): a copy of it,
// or when it is a script ("#!", read through the descriptor) the interpreter its line names, opened
// by OpenProgramAtPath as runAs (the user it is to run as), a regular file; an interpreter that is a
// script again is resolved the same way, at most kScriptDepth deep. A file this process may not read
// is started as it is (the kernel runs no script from a close-on-exec descriptor). false with errno
// and why ("<script>: its interpreter <path>: <reason>") when refused.
bool ResolveStart(int programFd, const std::vector<std::string>& argv,
                  const std::optional<homefiles::Owner>& runAs, ProgramStart& start, std::string& why);

}  // namespace lumaris::platform
