/*
 * Builds an auto-reset event from a POSIX mutex and condition variable. OOBEEventsIntl does the
 * work and expects a valid pointer; OOBEEvents allocates and frees the event and turns null
 * pointers away. Set clears notSignalled and wakes a waiter, and Wait marks the event not
 * signalled again before it unlocks, which consumes the signal. The flag holds one signal at most,
 * so two Sets before a Wait release a single waiter.
 */
#include "foundation/Events.h"

#include <cerrno>
#include <ctime>
#include <new>

#include "foundation/FoundationLog.h"

namespace OOBEEventsIntl {
namespace {

constexpr int32_t kLevelWarn = 40;
constexpr int32_t kLevelError = 50;

// now + timeoutMs on the monotonic clock, saturating far in the future.
timespec Deadline(uint64_t timeoutMs) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const uint64_t addSec = timeoutMs / 1000;
    long nsec = now.tv_nsec + static_cast<long>(timeoutMs % 1000) * 1000000L;
    time_t sec = now.tv_sec;
    // Carries into the seconds, as the wait refuses nanoseconds of 1000000000 or more: at 10.9 s
    // with 1250 ms, nsec is 1150000000, which becomes 150000000 with sec 11, and addSec then makes
    // it 12.
    if (nsec >= 1000000000L) {
        nsec -= 1000000000L;
        ++sec;
    }
    constexpr time_t kMaxSec = static_cast<time_t>(~static_cast<uint64_t>(0) >> 2);
    if (addSec >= static_cast<uint64_t>(kMaxSec - sec)) {
        sec = kMaxSec;
    } else {
        sec += static_cast<time_t>(addSec);
    }
    return timespec{sec, nsec};
}

}  // namespace

int Init(OOBE_Event_t* event) {
    int rc = pthread_mutex_init(&event->mutex, nullptr);
    if (rc != 0) {
        OOBEUtils::Report(nullptr, kLevelError, "OOBEEventsIntl", "Failed to initialise the Mutex");
        return rc;
    }
    pthread_condattr_t attr;
    rc = pthread_condattr_init(&attr);
    if (rc == 0) {
        // Must be the clock Deadline reads: by default the condition would measure the deadline
        // against the wall clock.
        rc = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
        if (rc == 0) rc = pthread_cond_init(&event->condition, &attr);
        pthread_condattr_destroy(&attr);
    }
    if (rc != 0) {
        OOBEUtils::Report(nullptr, kLevelError, "OOBEEventsIntl",
                          "Failed to initialise the Condition Variable");
        // Init leaves nothing behind on failure, so the caller must not call Destroy then.
        pthread_mutex_destroy(&event->mutex);
        return rc;
    }
    return 0;
}

void Reset(OOBE_Event_t* event) {
    pthread_mutex_lock(&event->mutex);
    event->notSignalled = 1;
    pthread_mutex_unlock(&event->mutex);
}

void Set(OOBE_Event_t* event) {
    pthread_mutex_lock(&event->mutex);
    event->notSignalled = 0;
    // Waking one waiter is enough, since only one can take the signal. With no waiter the cleared
    // flag keeps it for the next Wait.
    pthread_cond_signal(&event->condition);
    pthread_mutex_unlock(&event->mutex);
}

int Wait(OOBE_Event_t* event, uint64_t timeoutMs) {
    pthread_mutex_lock(&event->mutex);
    int result = OOBEEvents::kWaitSignalled;
    if (event->notSignalled != 0) {
        const bool forever = timeoutMs == OOBEEvents::kWaitForever;
        // One absolute deadline for the whole wait: a wake-up does not restart the time-out.
        const timespec deadline = forever ? timespec{} : Deadline(timeoutMs);
        int rc = 0;
        // Tested again after each wake-up, which may be spurious or come after another thread has
        // taken the signal.
        while (event->notSignalled != 0) {
            rc = forever ? pthread_cond_wait(&event->condition, &event->mutex)
                         : pthread_cond_timedwait(&event->condition, &event->mutex, &deadline);
            if (rc != 0) break;
        }
        if (event->notSignalled != 0) {
            // Timed out (or the wait failed) without a signal.
            result = rc == ETIMEDOUT ? OOBEEvents::kWaitTimedOut : OOBEEvents::kWaitError;
        } else if (rc != 0 && rc != ETIMEDOUT) {
            result = OOBEEvents::kWaitError;
        }
        // A signal that arrived as the time-out expired is taken, not lost.
    }
    // Takes the signal if there was one; after a time-out the flag is 1 already.
    event->notSignalled = 1;
    pthread_mutex_unlock(&event->mutex);
    return result;
}

void Destroy(OOBE_Event_t* event) {
    pthread_cond_destroy(&event->condition);
    pthread_mutex_destroy(&event->mutex);
}

}  // namespace OOBEEventsIntl

namespace OOBEEvents {

OOBE_Event_t* CreateEvnt() {
    auto* event = new (std::nothrow) OOBE_Event_t{};
    if (event == nullptr) return nullptr;
    event->notSignalled = 0;
    if (OOBEEventsIntl::Init(event) != 0) {
        OOBEUtils::Report(nullptr, OOBEEventsIntl::kLevelWarn, "OOBEEvents", "Failed in CreateEvnt");
        delete event;
        return nullptr;
    }
    // Locks the mutex, so it has to follow a successful Init.
    OOBEEventsIntl::Reset(event);
    return event;
}

void SetEvnt(OOBE_Event_t* event) {
    if (event == nullptr) {
        OOBEUtils::Report(nullptr, OOBEEventsIntl::kLevelError, "OOBEEvents",
                          "NULL OOBE_Event_t object passed in SetEvnt ");
        return;
    }
    OOBEEventsIntl::Set(event);
}

int WaitforEvent(OOBE_Event_t* event, uint64_t timeoutMs) {
    if (event == nullptr) {
        OOBEUtils::Report(nullptr, OOBEEventsIntl::kLevelError, "OOBEEvents",
                          "NULL OOBE_Event_t object passed in WaitforEvent ");
        return kWaitError;
    }
    return OOBEEventsIntl::Wait(event, timeoutMs);
}

int DestroyEvent(OOBE_Event_t* event) {
    if (event == nullptr) {
        OOBEUtils::Report(nullptr, OOBEEventsIntl::kLevelError, "OOBEEvents",
                          "NULL OOBE_Event_t object passed in DestroyEvent ");
        return -1;
    }
    // The pointer is dead after this, so no other thread may still be about to set the event.
    OOBEEventsIntl::Destroy(event);
    delete event;
    return 0;
}

}  // namespace OOBEEvents
