#include "platform/ownfiles/ProgramStart.h"

#include <sys/stat.h>

namespace lumaris::platform::ownfiles {

void StartProgram() {
    ::umask(022);
}

}  // namespace lumaris::platform::ownfiles
