/*
 * Holds, counts and slows calls to write() on the calling thread, while other threads change the
 * settings under the same mutex.
 */
#include "download/engine/tests/WriteGate.h"

#include <thread>

namespace gde::testing {

using namespace std::chrono_literals;

void WriteGate::holdAfter(int writes) {
    std::lock_guard<std::mutex> guard(lock_);
    held_ = true;
    passBeforeHold_ = writes;
}

void WriteGate::release() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        held_ = false;
    }
    changed_.notify_all();
}

void WriteGate::releaseWhen(std::function<bool()> condition) {
    std::lock_guard<std::mutex> guard(lock_);
    releaseWhen_ = std::move(condition);
}

void WriteGate::slowBy(std::chrono::milliseconds delay) {
    std::lock_guard<std::mutex> guard(lock_);
    delay_ = delay;
}

void WriteGate::write() {
    std::unique_lock<std::mutex> guard(lock_);
    if (held_ && passBeforeHold_ > 0) {
        // After holdAfter(2) two writes count this down to 0 and the third waits.
        --passBeforeHold_;
    } else {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        // If nothing is held, the mutex stays locked until this is reset, so holding() never sees
        // a passing write.
        holding_ = true;
        while (held_ && std::chrono::steady_clock::now() < deadline) {
            if (releaseWhen_) {
                // Copied and called unlocked, so the condition may call written() or holding()
                // without deadlock.
                std::function<bool()> condition = releaseWhen_;
                guard.unlock();
                const bool released = condition();
                guard.lock();
                // Lets only this write through; held_ stays set and the next write asks again.
                if (released) break;
            }
            changed_.wait_for(guard, 5ms);
        }
        holding_ = false;
    }
    ++written_;
    const std::chrono::milliseconds delay = delay_;
    // Unlocked before sleeping so the delay does not block the other methods.
    guard.unlock();
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
}

int WriteGate::written() const {
    std::lock_guard<std::mutex> guard(lock_);
    return written_;
}

bool WriteGate::holding() const {
    std::lock_guard<std::mutex> guard(lock_);
    return holding_;
}

}  // namespace gde::testing
