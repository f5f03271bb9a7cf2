#pragma once
// Settings of a persistent event queue, and the callback that reports events it dropped.
#include <cstdint>
#include <functional>
#include <string>

namespace vantrel {

struct QueueSettings {
    std::string name;              // the store's name in log lines and purge reports
    uint64_t rotationSize = 0;     // capacity of each part file, in bytes (above 0)
    uint64_t folderSize = 0;       // size budget of the folder, in bytes
    uint64_t retentionPeriod = 0;  // milliseconds
};

// (store name, reason, count, folder bytes)
using PurgeCallback = std::function<void(std::string, std::string, uint64_t, uint64_t)>;

}  // namespace vantrel
