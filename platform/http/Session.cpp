/*
 * Creates, wakes and frees the libcurl multi handle that transfers run in, with libcurl
 * initialised beforehand.
 */
#include "platform/http/Session.h"

#include <mutex>
#include <stdexcept>

namespace lumaris::platform::http {

void EnsureCurlInitialised() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Session::Session() {
    EnsureCurlInitialised();
    multi_ = curl_multi_init();
    if (multi_ == nullptr) throw std::bad_alloc();
}

Session::~Session() {
    curl_multi_cleanup(multi_);
}

void Session::Wake() {
    // The flag is set before the poll is interrupted, so the waiting thread finds it when it looks
    // again.
    woken_.store(true);
    curl_multi_wakeup(multi_);
}

}  // namespace lumaris::platform::http
