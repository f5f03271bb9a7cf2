#pragma once
// Auto-reset event with a time-out: one SetEvnt releases exactly one WaitforEvent, earlier or later.
#include <pthread.h>

#include <cstdint>

struct OOBE_Event_t {
    pthread_mutex_t mutex;
    pthread_cond_t condition;  // waits on the monotonic clock
    uint8_t notSignalled;      // 1 = not signalled, 0 = signalled; read and written under mutex
};

namespace OOBEEventsIntl {

// 0, or the POSIX error code.
int Init(OOBE_Event_t* event);
void Reset(OOBE_Event_t* event);
void Set(OOBE_Event_t* event);
// See OOBEEvents::WaitforEvent.
int Wait(OOBE_Event_t* event, uint64_t timeoutMs);
void Destroy(OOBE_Event_t* event);

}  // namespace OOBEEventsIntl

namespace OOBEEvents {

constexpr uint64_t kWaitForever = UINT64_MAX;

enum WaitResult : int {
    kWaitSignalled = 0,
    kWaitTimedOut = 1,
    kWaitError = 2,
};

// A new event, not signalled; null on failure.
OOBE_Event_t* CreateEvnt();
void SetEvnt(OOBE_Event_t* event);
// Waits until the event is signalled (0) or the time-out passes (1); 2 on error or a null event.
// The time-out counts from the call: spurious wake-ups do not extend it. kWaitForever waits
// without time-out. The event is not signalled afterwards.
int WaitforEvent(OOBE_Event_t* event, uint64_t timeoutMs);
// 0, or -1 for a null event. No thread may still wait on the event.
int DestroyEvent(OOBE_Event_t* event);

}  // namespace OOBEEvents
