#include "platform/ownfiles/ProgramStart.h"

#include <signal.h>
#include <sys/stat.h>

namespace lumaris::platform::ownfiles {

void StartProgram() {
    ::umask(022);
    // A write past the file-size limit the caller set fails (EFBIG) instead of ending the program: a
    // file another user can grow under its writes (a log in their home) never kills it.
    ::signal(SIGXFSZ, SIG_IGN);
}

}  // namespace lumaris::platform::ownfiles
