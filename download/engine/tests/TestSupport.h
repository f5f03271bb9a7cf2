#pragma once
// Shared helpers of the download engine tests.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "download/engine/EngineFileUtils.h"
#include "download/engine/HttpCommunicator.h"

namespace gde::testing {

// Communicator waits short enough for tests against the local fixture server.
inline DLEHTTPCommunicator::CommunicatorTimings fastTimings() {
    using namespace std::chrono_literals;
    DLEHTTPCommunicator::CommunicatorTimings timings;
    timings.waitPass = 100ms;
    timings.probeAttemptLimit = 10s;
    timings.stopWaitLimit = 3000ms;
    return timings;
}

// Collects the engine's log lines while it lives (one collector at a time).
class EngineLogLines {
public:
    EngineLogLines();
    ~EngineLogLines();
    EngineLogLines(const EngineLogLines&) = delete;
    EngineLogLines& operator=(const EngineLogLines&) = delete;

    bool has(int32_t level, const std::string& message) const;
    size_t countOf(int32_t level, const std::string& message) const;
    // True when some line at the level starts with prefix.
    bool hasPrefix(int32_t level, const std::string& prefix) const;
    size_t count() const;

private:
    struct Line {
        int32_t level;
        std::string message;
    };
    mutable std::mutex mutex_;
    std::vector<Line> lines_;
};

// Mounts a tmpfs of the given size at a fresh folder; skipped by the caller when it cannot.
class SmallTmpfs {
public:
    explicit SmallTmpfs(uint64_t bytes);
    ~SmallTmpfs();
    SmallTmpfs(const SmallTmpfs&) = delete;
    SmallTmpfs& operator=(const SmallTmpfs&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& why() const { return why_; }
    const std::string& path() const { return path_; }

private:
    std::string base_;
    std::string path_;
    bool mounted_ = false;
    std::string why_;
};

// The folder of path, reached as a run reaches its target (not ok() when it cannot be), and the last
// name of path.
std::shared_ptr<const HeldFolder> heldFolderOf(const std::string& path);
std::string nameOf(const std::string& path);

std::string readWholeFile(const std::string& path);
void writeWholeFile(const std::string& path, const std::string& bytes);

}  // namespace gde::testing
