#pragma once
// Holds or slows the serializer's writes through the download's write hook. A held write waits
// until it is released (or a release condition holds), never longer than a minute, so that a broken
// run cannot hang a test.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace gde::testing {

class WriteGate {
public:
    // Every write from now on waits.
    void hold() { holdAfter(0); }
    // Lets this many more writes pass, then holds.
    void holdAfter(int writes);
    void release();
    // Writes also pass once this holds (asked every few milliseconds on the writing thread).
    void releaseWhen(std::function<bool()> condition);
    void slowBy(std::chrono::milliseconds delay);

    // The hook's body.
    void write();
    // Writes that went through.
    int written() const;
    // A write is waiting in the gate.
    bool holding() const;

private:
    mutable std::mutex lock_;
    std::condition_variable changed_;
    bool held_ = false;
    int passBeforeHold_ = 0;
    int written_ = 0;
    bool holding_ = false;
    std::function<bool()> releaseWhen_;
    std::chrono::milliseconds delay_{0};
};

}  // namespace gde::testing
