#include "vantrel/ingest/session/Session.h"

#include <mutex>

namespace vantrel {

namespace {

std::mutex installedMutex;
std::shared_ptr<Session>& installed() {
    static std::shared_ptr<Session> session;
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
    std::lock_guard lock(installedMutex);
    if (!installed()) throw std::system_error(makeSystemError(errc::ingest_instance_not_found));
    return *installed();
}

void Session::install(std::shared_ptr<Session> session) {
    std::lock_guard lock(installedMutex);
    installed() = std::move(session);
}

}  // namespace vantrel
