/*
 * Keeps one libcurl share object for the whole process, created on first use, with mutexes that
 * libcurl takes and releases through callbacks. Transfers attach to the share directly. Listing
 * and clearing the cookies go through a short-lived easy handle attached to the same share, and so
 * through the same locks.
 */
#include "platform/http/SharedCookies.h"

#include <array>
#include <mutex>

#include "platform/http/Session.h"

namespace lumaris::platform::http {
namespace {

struct Store {
    CURLSH* share = nullptr;
    // One mutex for each kind of shared data, so work on cookies does not hold up name lookups.
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
};

// The access mode is ignored: readers lock exclusively too, which lets Unlock() release without
// knowing the mode.
void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Store*>(user)->locks[static_cast<size_t>(data)].lock();
}

void Unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Store*>(user)->locks[static_cast<size_t>(data)].unlock();
}

Store& TheStore() {
    // Lives until the process ends: transfers on other threads may still use it during exit.
    static Store* store = [] {
        EnsureCurlInitialised();
        auto* s = new Store;
        s->share = curl_share_init();
        curl_share_setopt(s->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
        // Requests that share cookies also share resolved names and TLS sessions.
        curl_share_setopt(s->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(s->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        curl_share_setopt(s->share, CURLSHOPT_LOCKFUNC, Lock);
        curl_share_setopt(s->share, CURLSHOPT_UNLOCKFUNC, Unlock);
        // The callbacks get the store through this pointer, so the store must stay at its address
        // for as long as the share is used.
        curl_share_setopt(s->share, CURLSHOPT_USERDATA, s);
        return s;
    }();
    return *store;
}

// An easy handle attached to the store, for reading or changing it.
struct StoreHandle {
    StoreHandle() : easy(curl_easy_init()) {
        if (easy == nullptr) return;
        curl_easy_setopt(easy, CURLOPT_SHARE, SharedCookieHandle());
        curl_easy_setopt(easy, CURLOPT_COOKIEFILE, "");
    }
    ~StoreHandle() {
        if (easy != nullptr) curl_easy_cleanup(easy);
    }
    // Null when libcurl could not create the handle; users of StoreHandle check this first.
    CURL* easy;
};

}  // namespace

CURLSH* SharedCookieHandle() {
    return TheStore().share;
}

// An empty result can mean no cookies or a failed query.
std::vector<std::string> SharedCookieLines() {
    std::vector<std::string> lines;
    StoreHandle handle;
    if (handle.easy == nullptr) return lines;
    struct curl_slist* list = nullptr;
    if (curl_easy_getinfo(handle.easy, CURLINFO_COOKIELIST, &list) != CURLE_OK) return lines;
    for (struct curl_slist* item = list; item != nullptr; item = item->next)
        lines.emplace_back(item->data);
    // The lines were copied into strings above, so the list, which belongs to the caller, can be
    // freed here.
    curl_slist_free_all(list);
    return lines;
}

void ClearSharedCookies() {
    StoreHandle handle;
    // Removes the cookies only; shared host names and TLS sessions stay.
    if (handle.easy != nullptr) curl_easy_setopt(handle.easy, CURLOPT_COOKIELIST, "ALL");
}

}  // namespace lumaris::platform::http
