#pragma once
// A connection cache that transfers are driven in (a libcurl multi handle). One thread drives the
// session's transfer at a time; Wake() may be called from any thread.
#include <curl/curl.h>

#include <atomic>

namespace lumaris::platform::http {

class Session {
public:
    Session();
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Makes a wait of the transfer in progress return Woken at once; without one, the next wait does.
    void Wake();
    // Forgets a wake that no wait has seen yet.
    void ClearWake() { woken_.store(false); }
    // True once per Wake().
    bool TakeWake() { return woken_.exchange(false); }

    CURLM* Handle() const { return multi_; }

private:
    CURLM* multi_;
    std::atomic<bool> woken_{false};
};

// Initialises libcurl once per process (safe to call from any thread).
void EnsureCurlInitialised();

}  // namespace lumaris::platform::http
