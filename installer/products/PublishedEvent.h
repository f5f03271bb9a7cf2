#pragma once
// A watchdog's wait event, published while its wait thread waits on it so that other threads can
// restart the wait by signalling it. Signalling and replacing or destroying the event exclude each
// other: a signal never reaches a destroyed event.
#include <cstdint>
#include <mutex>

#include "installer/products/WaitClock.h"

struct OOBE_Event_t;

class PublishedEvent {
public:
    PublishedEvent() = default;
    PublishedEvent(const PublishedEvent&) = delete;
    PublishedEvent& operator=(const PublishedEvent&) = delete;

    // A published event: published on construction, withdrawn and destroyed on destruction. A
    // signal between publication and the wait is kept for the wait.
    class Publication {
    public:
        explicit Publication(PublishedEvent& owner);
        ~Publication();
        Publication(const Publication&) = delete;
        Publication& operator=(const Publication&) = delete;
        // Waits up to timeoutMs through the clock (2 when no event could be made).
        int wait(WaitClock& clock, uint64_t timeoutMs);

    private:
        PublishedEvent& owner_;
        OOBE_Event_t* event_ = nullptr;
        bool closed_ = false;
    };

    // Creates an event, publishes it, waits on it up to timeoutMs through the clock, then withdraws
    // and destroys it. The wait's result (2 when no event could be made).
    int waitOnce(WaitClock& clock, uint64_t timeoutMs);
    // Signals the published event; false when none is published.
    bool signal();
    bool isPublished() const;
    // Wakes the current wait; every later wait returns at once (signalled). For shutdown.
    void close();
    bool isClosed() const;

private:
    mutable std::mutex mutex_;
    OOBE_Event_t* event_ = nullptr;
    bool closed_ = false;
};
