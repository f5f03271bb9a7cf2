// Opens a telemetry queue file as the SDK does and lists what it holds.
//   queue_inspect FILE [event|multipart] [MAX_CAPACITY]
// Opening checks the file: a damaged one is replaced by an empty queue, so try it on a copy.
// Prints the record count, then each record's length and its first bytes.
#include <cctype>
#include <cstdlib>
#include <iostream>
#include <string>

#include "platform/ownfiles/ProgramStart.h"
#include "vantrel/core/queue/FileQueue.h"

int main(int argc, char** argv) {
    lumaris::platform::ownfiles::StartProgram();
    if (argc < 2 || argc > 4) {
        std::cerr << "usage: queue_inspect FILE [event|multipart] [MAX_CAPACITY]\n";
        return 2;
    }
    const std::string kindName = argc > 2 ? argv[2] : "event";
    if (kindName != "event" && kindName != "multipart") {
        std::cerr << "kind is event or multipart\n";
        return 2;
    }
    const vantrel::QueueKind kind = kindName == "event" ? vantrel::kEventStoreQueue : vantrel::kMultiPartQueue;
    const uint64_t limit = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 0;
    try {
        vantrel::FileQueue queue{vantrel::Path(argv[1]), limit, kind};
        const uint64_t count = queue.count();
        std::cout << "records: " << count << "\n";
        for (const std::string& record : queue.peek(count)) {
            std::string shown;
            for (char c : record.substr(0, 40))
                shown += std::isprint(static_cast<unsigned char>(c)) ? c : '.';
            std::cout << record.size() << " " << shown << "\n";
        }
    } catch (const std::system_error& e) {
        std::cerr << "failed: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
