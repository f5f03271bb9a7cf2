// The writer the queue kill tests start (with an exec, never a bare fork of the threaded test
// program). It reports on standard output and waits to be killed:
//
//   queue_kill_writer multipart <folder>
//       opens a multi-part store in the folder, stores the begin record and one part of the event
//       whose guid begins with 0xc4 (the test's), then writes one byte;
//   queue_kill_writer file <path> <max capacity> <first number>
//       pushes numbered records (RecordFor) from the first number on, popping the oldest past a
//       backlog, and writes each stored number (8 bytes, host order).
//
// Exit status 2: wrong arguments; 3: the store or queue failed; 4: the report could not be written.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "../QueueTestSupport.h"
#include "vantrel/core/queue/MPFQStore.h"

namespace {

int Multipart(const char* folder) {
    uint8_t bytes[16] = {0xc4, 0x11, 0x22, 0x33, 0x44, 0x55, 0x46, 0x77, 0x88, 0x99, 0, 0, 0, 0, 0, 1};
    vantrel::utils::Guid guid;
    guid.copy(bytes);
    vantrel::MPFQStore store(vantrel::Path(folder), {}, vantrel::QueueSettings{"multi", 0, 0, 0});
    store.begin(guid);
    store.addPart(guid, "stored part", 0);
    const char done = 1;
    if (::write(STDOUT_FILENO, &done, 1) != 1) return 4;
    for (;;) ::pause();
}

int File(const char* path, uint64_t maxCapacity, uint64_t next) {
    using vantrel::RecordFor;
    vantrel::FileQueue queue(vantrel::Path(path), maxCapacity);
    for (uint64_t i = 0; i < 100000; ++i, ++next) {
        try {
            queue.push(RecordFor(next));
        } catch (const vantrel::FQException& e) {
            if (e.code().value() != vantrel::fq_errc::file_limit_exceeded) return 3;
            queue.pop(queue.count() / 2 + 1);
            queue.push(RecordFor(next));
        }
        if (queue.count() > 40) queue.pop(1 + next % 5);
        if (::write(STDOUT_FILENO, &next, sizeof next) != sizeof next) return 4;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    try {
        if (command == "multipart" && argc == 3) return Multipart(argv[2]);
        if (command == "file" && argc == 5) return File(argv[2], std::stoull(argv[3]), std::stoull(argv[4]));
    } catch (...) {
        return 3;
    }
    std::fprintf(stderr, "usage: queue_kill_writer multipart <folder> | file <path> <max capacity> <first number>\n");
    return 2;
}
