#include "vantrel/ingest/session/Session.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "vantrel/core/utils/Crypto.h"
#include "vantrel/core/utils/HostCall.h"
#include "vantrel/ingest/session/SessionImpl.h"

namespace vantrel {

namespace {

std::mutex installedMutex;
std::shared_ptr<Session>& installed() {
    static std::shared_ptr<Session> session;
    return session;
}
std::atomic<Session*> processSession{nullptr};

// Never destroyed, like the process's other singletons: a call still inside the SDK when the
// process exits keeps a live session. At exit its engines stop first (pending work is dropped and
// the running calls are waited for), so no SDK work runs while statics are destroyed.
// Nothing leaves an exit handler: it would unwind through exit()'s caller (a host's hook).
void shutdownAtExit() noexcept {
    try {
        // A hook on another thread may be waiting for this one (it started the thread that called
        // exit() and joins it): the end waits for no work inside a hook.
        utils::beginProcessEnd();
        if (Session* session = processSession.load()) static_cast<SessionImpl*>(session)->end();
    } catch (...) {
    }
}

Session& processWide() {
    static SessionImpl* session = [] {
        auto* made = new SessionImpl();
        processSession.store(made);
        // Exit handlers run in reverse order: the cipher library, set up before this one is
        // registered, is cleaned up after the session's end has stored what it still encrypts.
        crypto::initialize();
        std::atexit(&shutdownAtExit);
        return made;
    }();
    return *session;
}

}  // namespace

std::string toString(State state) {
    switch (state) {
        case State::Off: return "Off";
        case State::SaveOnly: return "SaveOnly";
        case State::On: return "On";
    }
    return "unknown";
}

Session& Session::instance() {
    {
        std::lock_guard lock(installedMutex);
        if (installed()) return *installed();
    }
    return processWide();
}

Session* Session::existing() {
    {
        std::lock_guard lock(installedMutex);
        if (installed()) return installed().get();
    }
    return processSession.load();
}

void Session::install(std::shared_ptr<Session> session) {
    std::shared_ptr<Session> replaced;
    {
        std::lock_guard lock(installedMutex);
        replaced = std::exchange(installed(), std::move(session));
    }
    // A session that ends here ends outside the lock: its end calls the host's hooks, whose own
    // calls reach Session::instance.
}

}  // namespace vantrel
