#pragma once
// The process-wide library session identifier: a unique id, "." and the milliseconds of its
// creation. Made by the first Get, kept until Reset.
#include <mutex>
#include <string>

namespace orvex::zol::internal {

class SessionId {
public:
    static std::string Get();
    // Discards the identifier; the next Get makes a new one. Always true.
    static bool Reset();
    // Takes and releases the identifier's mutex: callers that have just read it see a finished
    // update. Returns the value.
    template <typename T>
    static T Sync(T value) {
        std::lock_guard<std::mutex> lock(Mutex());
        return value;
    }

private:
    static std::mutex& Mutex();
};

}  // namespace orvex::zol::internal
