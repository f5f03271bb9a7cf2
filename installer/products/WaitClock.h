#pragma once
// The clock behind the managers' watchdog waits: waits on an event with a time-out. Tests put a
// clock of their own in its place and move its time on by hand.
#include <cstdint>

struct OOBE_Event_t;

class WaitClock {
public:
    virtual ~WaitClock() = default;
    // OOBEEvents::WaitforEvent's results: 0 signalled, 1 timed out, 2 error.
    virtual int waitForEvent(OOBE_Event_t* event, uint64_t timeoutMs) = 0;
    // Real time.
    static WaitClock& System();
};
