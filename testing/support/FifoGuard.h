#pragma once
// Bounds a product open of a planted FIFO. While the guard lives, a thread looks every period (and
// once more at the end) at each path: a FIFO someone holds or waits on for reading is met by a
// probe writer, which lets a reader blocked in open() go on to read EOF; a writer of this process or
// of one it started, blocked in open(), is met by a reader the guard holds and drains until the
// end, and counts once it wrote or closed. Use it only on FIFOs the product must never open
// blocking and the test itself never opens.
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lumaris::testing {

class FifoGuard {
public:
    explicit FifoGuard(std::vector<std::string> paths,
                       std::chrono::milliseconds period = std::chrono::seconds(2));
    explicit FifoGuard(const std::string& path, std::chrono::milliseconds period = std::chrono::seconds(2))
        : FifoGuard(std::vector<std::string>{path}, period) {}
    ~FifoGuard();
    FifoGuard(const FifoGuard&) = delete;
    FifoGuard& operator=(const FifoGuard&) = delete;

    // Stops the thread after a last look; Waited() then holds its final answer.
    void Stop();
    // Whether an open by the product met one of the FIFOs.
    bool Waited();

private:
    void Probe();

    const std::vector<std::string> paths_;
    const std::chrono::milliseconds period_;
    std::mutex m_;
    std::condition_variable over_;
    bool ended_ = false;
    bool waited_ = false;
    std::map<std::string, int> held_;  // read ends opened for a blocked writer
    std::thread thread_;
};

}  // namespace lumaris::testing
