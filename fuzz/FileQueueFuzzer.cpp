// Opens arbitrary bytes as a queue file. The first input byte picks the kind and the size limit;
// the rest is the file. Opening must accept it or start clean, and the queue must then work.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

#include "vantrel/core/queue/FileQueue.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const vantrel::QueueKind kind = (data[0] & 1) ? vantrel::kMultiPartQueue : vantrel::kEventStoreQueue;
    const uint64_t limit = (data[0] & 2) ? 100 : 0;
    static const std::string path = "/tmp/file_queue_fuzzer." + std::to_string(::getpid());
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
    }
    try {
        vantrel::FileQueue queue{vantrel::Path(path), limit, kind};
        const uint64_t count = queue.count();
        if (queue.peek(count).size() != count) std::abort();
        queue.pop(1);
        try {
            queue.push("fuzz");
        } catch (const vantrel::FQException& e) {
            if (e.code().value() != vantrel::fq_errc::file_limit_exceeded) throw;
        }
        const uint64_t after = queue.count();
        queue.close();
        vantrel::FileQueue reopened{vantrel::Path(path), limit, kind};
        if (reopened.count() != after) std::abort();
    } catch (const std::system_error&) {
        // Open and write failures are reported to the caller; nothing else may escape.
    }
    std::remove(path.c_str());
    return 0;
}
