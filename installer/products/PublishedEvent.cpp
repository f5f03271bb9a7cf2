/*
 * Lets one thread block on a freshly made event while other threads wake it. A Publication sets
 * the shared event_ pointer for the length of one wait, and signal() and close() touch the event
 * only under mutex_, while it is still published.
 */
#include "installer/products/PublishedEvent.h"

#include "foundation/Events.h"

namespace {
class SystemWaitClock : public WaitClock {
public:
    int waitForEvent(OOBE_Event_t* event, uint64_t timeoutMs) override {
        return OOBEEvents::WaitforEvent(event, timeoutMs);
    }
};
}  // namespace

WaitClock& WaitClock::System() {
    static SystemWaitClock clock;
    return clock;
}

PublishedEvent::Publication::Publication(PublishedEvent& owner) : owner_(owner) {
    OOBE_Event_t* event = OOBEEvents::CreateEvnt();
    if (!event) return;
    std::lock_guard<std::mutex> lock(owner_.mutex_);
    // After close() nothing is published any more, and wait() answers signalled without reaching
    // the clock.
    if (owner_.closed_) {
        closed_ = true;
        OOBEEvents::DestroyEvent(event);
        return;
    }
    event_ = event;
    owner_.event_ = event;
}

PublishedEvent::Publication::~Publication() {
    if (!event_) return;
    {
        std::lock_guard<std::mutex> lock(owner_.mutex_);
        // Clears only its own event, as a newer Publication may have replaced it. This comes
        // before DestroyEvent, so signal() can't pick up a destroyed event.
        if (owner_.event_ == event_) owner_.event_ = nullptr;
    }
    OOBEEvents::DestroyEvent(event_);
}

int PublishedEvent::Publication::wait(WaitClock& clock, uint64_t timeoutMs) {
    if (closed_) return OOBEEvents::kWaitSignalled;
    if (!event_) return OOBEEvents::kWaitError;
    return clock.waitForEvent(event_, timeoutMs);
}

int PublishedEvent::waitOnce(WaitClock& clock, uint64_t timeoutMs) {
    Publication publication(*this);
    return publication.wait(clock, timeoutMs);
}

bool PublishedEvent::signal() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!event_) return false;
    OOBEEvents::SetEvnt(event_);
    return true;
}

bool PublishedEvent::isPublished() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return event_ != nullptr;
}

void PublishedEvent::close() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the same lock as the signal: a Publication either sees closed_ or has its event
    // signalled here.
    closed_ = true;
    if (event_) OOBEEvents::SetEvnt(event_);
}

bool PublishedEvent::isClosed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return closed_;
}
