#pragma once
// Called first in the main of every program that may run as root: what the process makes from then
// on does not take its mode from whoever started it.

namespace lumaris::platform::ownfiles {

// Sets the umask to 022, whatever the caller's, and ignores SIGXFSZ: a write past the caller's
// file-size limit fails with EFBIG instead of ending the program.
void StartProgram();

// What a program's main hands to RunProgram.
struct ProgramEntry {
    const char* name;  // begins each line the start writes: "<name>: ..."
    int failureExit;   // the exit status the program's docs give for a start that fails
    // A system root the profile names that is not there refuses the start (the program would make
    // folders in it): "<name>: the system root <path> that the profile names is not there: ...".
    bool needsSystemRoot = false;
};

// Runs main's body(argc, argv) after StartProgram. The platform profile is read first, once: a profile
// that cannot be used ends the program with one line on standard error, "<name>: The platform profile
// <path> cannot be used: <field> is a text, not a number", and entry.failureExit. An exception that
// escapes body, or any thread, ends it the same way ("<name>: <what>"), never with an abort.
int RunProgram(const ProgramEntry& entry, int argc, char** argv, int (*body)(int, char**));

}  // namespace lumaris::platform::ownfiles
