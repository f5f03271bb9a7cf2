#include "vantrel/ingest/session/Session.h"

#include <atomic>
#include <mutex>

#include "vantrel/ingest/session/SessionImpl.h"

namespace vantrel {

namespace {

std::mutex installedMutex;
std::shared_ptr<Session>& installed() {
    static std::shared_ptr<Session> session;
    return session;
}
std::atomic<Session*> processSession{nullptr};

Session& processWide() {
    static SessionImpl session;
    processSession.store(&session);
    return session;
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
    std::lock_guard lock(installedMutex);
    installed() = std::move(session);
}

}  // namespace vantrel
