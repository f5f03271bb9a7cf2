/*
 * Runs the SDK's HTTP requests through platform/http and plays the answers back into it. The SDK
 * calls newSession, then sendRequest; perform pulls headers and body from the SDK, fetches, and
 * pushes headers, body, status line and completion in that order. In InsideHook mode this happens
 * before sendRequest returns, in Later mode on a detached thread with its own Job. The mode, the
 * count of running threads and the hold on cancelled completions are shared by the whole process,
 * so only one ReferenceHost should exist at a time.
 */
#include "testing/vantrel/host/ReferenceHost.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/http/Fetch.h"
#include "testing/support/Wait.h"
#include "vantrel/core/transfer/HostHttp.h"

namespace lumaris::testing {

namespace http = lumaris::platform::http;

namespace {

// Copied into each session when it is created; a later change does not touch sessions that already
// exist.
std::atomic<ReferenceHost::Mode> currentMode{ReferenceHost::Mode::InsideHook};

// Request threads still running, over all sessions.
std::mutex runningMutex;
std::condition_variable runningChanged;
// Counted outside the sessions because a thread may free its session before it ends.
size_t running = 0;

// One request in Later mode. It has its own connection so that Wake() aborts this transfer and no
// other. The thread and the session's map share ownership.
struct Job {
    http::Session connection;
    std::atomic<bool> cancelled{false};
};

// The SDK holds this as an opaque handle. In InsideHook mode jobs stays empty and the requests
// share one connection, which is why inside lets them through singly.
struct HostSession {
    ReferenceHost::Mode mode;
    std::mutex inside;   // inside-hook requests, one at a time
    http::Session connection;
    std::mutex mutex;    // guards jobs and deleted
    std::map<uint64_t, std::shared_ptr<Job>> jobs;
    bool deleted = false;  // the last request thread frees the session
    std::atomic<uint64_t> nextId{0};
};

std::mutex holdMutex;
std::condition_variable holdChanged;
bool holdCancelled = false;

// The calling thread's job is still in host->jobs during the wait, so deleteSession cannot free
// the host before the completion is sent.
void completeCancelled(HostSession* host, vantrel_http_request_context context) {
    {
        std::unique_lock lock(holdMutex);
        // Bounded: a test that forgets to release must not keep the thread for ever.
        holdChanged.wait_for(lock, kWaitBound, [] { return !holdCancelled; });
    }
    vantrel_http_onCompletion(host, 4, "", context);
}

// Pulls the request from the SDK, runs it and pushes the answer and the completion back.
void perform(HostSession* host, uint32_t verb, const std::string& url, vantrel_http_request_context context,
             http::Session& connection, const std::atomic<bool>* cancelled) {
    http::Request request;
    request.url = url;
    request.method = verb == 1 ? "POST" : "GET";
    request.followRedirects = false;
    request.useSharedCookies = false;

    std::vector<vantrel_http_request_header> slots(ReferenceHost::kHeaderSlots);
    uint32_t count = 0;
    vantrel_http_onRequestHeaders(host, slots.data(), ReferenceHost::kHeaderSlots, &count, context);
    for (uint32_t i = 0; i < count; ++i) request.headers.Add(slots[i].name, slots[i].value);
    slots.clear();

    uint64_t length = 0;
    vantrel_http_onRequestBodyContentLength(host, &length, context);
    std::vector<char> chunk(ReferenceHost::kBodyChunk);
    // The bytes received so far are the offset of the next read, so a short read simply continues
    // from where it ended.
    while (request.body.size() < length) {
        uint64_t read = 0;
        vantrel_http_onRequestBody(host, request.body.size(), chunk.data(), &read, chunk.size(), context);
        // Without this, an SDK that delivers less than the length it announced would keep the loop
        // running for ever.
        if (read == 0) break;
        request.body.append(chunk.data(), read);
    }

    // Catches a cancel that came while the request was still being pulled, before any transfer
    // starts.
    if (cancelled && cancelled->load()) {
        completeCancelled(host, context);
        return;
    }
    http::FetchResult result = http::Fetch(connection, request);
    // The flag is read again because a cancel can arrive just as the transfer ends; it then
    // completes with 4 even though an answer is there.
    if (result.woken || (cancelled && cancelled->load())) {
        completeCancelled(host, context);
        return;
    }
    // No answer came at all, so only a completion with 1 and the message is sent. An HTTP status
    // such as 503 takes the path below instead.
    if (!result.status.Ok()) {
        vantrel_http_onCompletion(host, 1, result.status.text.c_str(), context);
        return;
    }
    std::vector<vantrel_http_response_header> pairs;
    for (const auto& [name, value] : result.response.headers.Fields()) pairs.push_back({name.c_str(), value.c_str()});
    vantrel_http_onResponseHeaders(host, pairs.data(), static_cast<int32_t>(pairs.size()), context);
    // A body of 50000 bytes goes out as 20480 at offset 0, 20480 at 20480 and 9040 at 40960. An
    // empty body makes no call.
    for (uint64_t offset = 0; offset < result.body.size(); offset += ReferenceHost::kBodyChunk) {
        const uint64_t size = std::min<uint64_t>(ReferenceHost::kBodyChunk, result.body.size() - offset);
        vantrel_http_onResponseBody(host, offset, result.body.data() + offset, size, context);
    }
    vantrel_http_onStatusLine(host, "HTTP/1.1", static_cast<int32_t>(result.response.status),
                              result.response.reason.c_str(), context);
    vantrel_http_onCompletion(host, 0, "", context);
}

vantrel_http_session_handle newSession() {
    http::EnsureCurlInitialised();
    auto* host = new HostSession();
    host->mode = currentMode.load();
    return host;
}

// May run on a request thread (the SDK's engine goes with the last call that held it): it waits
// for nothing; running requests are aborted and the last one frees the session.
void deleteSession(vantrel_http_session_handle handle) {
    auto* host = static_cast<HostSession*>(handle);
    bool idle;
    {
        std::lock_guard lock(host->mutex);
        for (auto& [id, job] : host->jobs) {
            job->cancelled = true;
            job->connection.Wake();
        }
        // Set under the same lock as the emptiness check, so either this call or the last request
        // thread frees the session, never both.
        host->deleted = true;
        idle = host->jobs.empty();
    }
    // Deleted only after the lock is released, since the mutex is part of the session.
    if (idle) delete host;
}

vantrel_http_error sendRequest(vantrel_http_session_handle handle, uint32_t verb, const char* url, int32_t,
                               vantrel_http_request_context context, uint64_t* requestId) {
    auto* host = static_cast<HostSession*>(handle);
    // Counting starts at 0 and is raised first, so a session's first request has id 1 and no id is
    // 0.
    const uint64_t id = ++host->nextId;
    *requestId = id;
    if (host->mode == ReferenceHost::Mode::InsideHook) {
        std::lock_guard lock(host->inside);
        perform(host, verb, url, context, host->connection, nullptr);
        // Returns 0 even when the transfer failed; the outcome has already gone through the
        // completion.
        return 0;
    }
    auto job = std::make_shared<Job>();
    {
        std::lock_guard lock(host->mutex);
        // Registered before the thread starts, so that a cancel or a session delete arriving at
        // once already finds the job.
        host->jobs.emplace(id, job);
    }
    {
        std::lock_guard lock(runningMutex);
        ++running;
    }
    // The thread outlives this call and therefore takes its own copy of the URL and a share of the
    // job.
    std::thread([host, verb, target = std::string(url), context, id, job]() mutable {
        perform(host, verb, target, context, job->connection, &job->cancelled);
        bool last;
        {
            std::lock_guard lock(host->mutex);
            host->jobs.erase(id);
            last = host->deleted && host->jobs.empty();
        }
        if (last) delete host;
        // The job's connection goes before the count drops, so nothing of the request is left when
        // the destructor sees 0.
        job.reset();
        std::lock_guard lock(runningMutex);
        --running;
        runningChanged.notify_all();
    }).detach();
    return 0;
}

// Requests run inside the hook are never in jobs, so cancelling one gives 2.
vantrel_http_error cancelRequest(vantrel_http_session_handle handle, uint64_t requestId) {
    auto* host = static_cast<HostSession*>(handle);
    std::lock_guard lock(host->mutex);
    auto found = host->jobs.find(requestId);
    if (found == host->jobs.end()) return 2;  // unknown or already completed
    found->second->cancelled = true;
    found->second->connection.Wake();
    return 3;  // the request completes with 4 from its thread
}

}  // namespace

ReferenceHost::ReferenceHost(Mode mode) {
    currentMode = mode;
    vantrel_http_setNewSessionCallback(newSession);
    vantrel_http_setDeleteSessionCallback(deleteSession);
    vantrel_http_setSendRequestCallback(sendRequest);
    vantrel_http_setCancelRequestCallback(cancelRequest);
}

void ReferenceHost::HoldCancelledCompletions(bool hold) {
    {
        std::lock_guard lock(holdMutex);
        holdCancelled = hold;
    }
    holdChanged.notify_all();
}

ReferenceHost::~ReferenceHost() {
    // Comes first because a held thread would otherwise keep the count above 0 until its own wait
    // runs out.
    HoldCancelledCompletions(false);
    std::unique_lock lock(runningMutex);
    if (!runningChanged.wait_for(lock, kWaitBound, [] { return running == 0; }))
        ADD_FAILURE() << "the reference host's request threads did not end within " << kWaitBound.count() << " ms";
    lock.unlock();
    vantrel_http_setNewSessionCallback(nullptr);
    vantrel_http_setDeleteSessionCallback(nullptr);
    vantrel_http_setSendRequestCallback(nullptr);
    vantrel_http_setCancelRequestCallback(nullptr);
}

}  // namespace lumaris::testing
