#pragma once
// Called first in the main of every program that may run as root: what the process makes from then
// on does not take its mode from whoever started it.

namespace lumaris::platform::ownfiles {

// Sets the umask to 022, whatever the caller's, and ignores SIGXFSZ: a write past the caller's
// file-size limit fails with EFBIG instead of ending the program.
void StartProgram();

}  // namespace lumaris::platform::ownfiles
