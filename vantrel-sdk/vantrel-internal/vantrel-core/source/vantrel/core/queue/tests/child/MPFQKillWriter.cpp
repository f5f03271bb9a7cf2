// The writer the multi-part store's kill test starts (with an exec, never a bare fork of the
// threaded test program):
//
//   mpfq_kill_writer <folder>
//
// opens a multi-part store in the folder, stores the begin record and one part of the event whose
// guid begins with 0xc4 (the test's), writes one byte to standard output and waits to be killed.
// Exit status 2: wrong arguments; 3: the store failed.
#include <unistd.h>

#include <cstdint>
#include <cstdio>

#include "vantrel/core/queue/MPFQStore.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: mpfq_kill_writer <folder>\n");
        return 2;
    }
    try {
        uint8_t bytes[16] = {0xc4, 0x11, 0x22, 0x33, 0x44, 0x55, 0x46, 0x77, 0x88, 0x99, 0, 0, 0, 0, 0, 1};
        vantrel::utils::Guid guid;
        guid.copy(bytes);
        vantrel::MPFQStore store(vantrel::Path(argv[1]), {}, vantrel::QueueSettings{"multi", 0, 0, 0});
        store.begin(guid);
        store.addPart(guid, "stored part", 0);
        const char done = 1;
        if (::write(STDOUT_FILENO, &done, 1) != 1) return 3;
        for (;;) ::pause();
    } catch (...) {
        return 3;
    }
}
