#pragma once
// Calls from the SDK into the host: the HTTP hooks, the status callback and the flush callback.
// While one runs, its thread may be the one that other SDK work (a flush, the end of an instance)
// is waiting for, so a public function the host calls from there must not wait for that work.
namespace vantrel::utils {

// Marks the calling thread as inside a call into the host for the scope's life (nests).
class HostCallScope {
public:
    HostCallScope();
    ~HostCallScope();
    HostCallScope(const HostCallScope&) = delete;
    HostCallScope& operator=(const HostCallScope&) = delete;
};

// True while the calling thread is inside a call into the host, and on the thread ending the
// process (beginProcessEnd) when another thread was inside one then.
bool insideHostCall();

// While one lives (a shutdown inside a call into the host: exit() called there), the flush waits
// give up: the work they wait for may be waiting for the thread that is ending the SDK.
class EndingInsideHostCall {
public:
    EndingInsideHostCall();
    ~EndingInsideHostCall();
    EndingInsideHostCall(const EndingInsideHostCall&) = delete;
    EndingInsideHostCall& operator=(const EndingInsideHostCall&) = delete;
};

bool endingInsideHostCall();

// Called once by the exit handler that ends the SDK, on the thread running exit(). From then on no
// SDK work that is inside a call into the host on another thread is waited for (that call may be
// waiting for this thread: a hook that starts a thread calling exit() and joins it), and such a
// call that returns parks its thread until the process is gone, so the work it belongs to never
// runs on while the SDK and the process's statics are torn down.
void beginProcessEnd();
// True once beginProcessEnd has been called.
bool processEnding();

}  // namespace vantrel::utils
