#pragma once
// A host of the SDK's HTTP hooks over platform/http. Installing it sets the four hooks; each new
// session of the SDK gets its own connection cache.
//
// InsideHook: the whole request runs inside the send hook, as the installer does it.
// Later: the send hook starts a thread per request and returns a new nonzero id; cancelling
// aborts the transfer and the request completes with 4.
#include <cstdint>

namespace lumaris::testing {

class ReferenceHost {
public:
    enum class Mode { InsideHook, Later };

    // Installs the hooks. The destructor waits until every request thread has ended, then
    // empties them.
    explicit ReferenceHost(Mode mode);
    ~ReferenceHost();
    ReferenceHost(const ReferenceHost&) = delete;
    ReferenceHost& operator=(const ReferenceHost&) = delete;

    // While held, a request cancelled in Later mode waits before its thread completes it with 4,
    // so that a test can finish stopping the request first. Released by the destructor too.
    static void HoldCancelledCompletions(bool hold);

    static constexpr uint32_t kHeaderSlots = 64;
    static constexpr uint64_t kBodyChunk = 20480;
};

}  // namespace lumaris::testing
