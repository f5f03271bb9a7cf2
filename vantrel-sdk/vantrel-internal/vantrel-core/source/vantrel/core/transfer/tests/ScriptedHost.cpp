/*
 * Plays the host's part in tests: the constructor installs plain hook functions that find the
 * test's object through a static pointer, and the destructor removes them and clears the pointer.
 * An outgoing request is recorded and then handed to the test's send script, which may pull
 * headers and body and push an answer before it returns, or keep the context for later. An engine
 * has to be destroyed before its host, because deleting the session goes through that same
 * pointer.
 */
#include "ScriptedHost.h"

#include <cstring>
#include <stdexcept>

namespace vantrel::transfer::testing {

ScriptedHost* ScriptedHost::current = nullptr;

namespace {
vantrel_http_session_handle newSession() { return ScriptedHost::current->session(); }
void deleteSession(vantrel_http_session_handle) { ++ScriptedHost::current->sessionsDeleted; }
vantrel_http_error sendRequest(vantrel_http_session_handle, uint32_t verb, const char* url, int32_t always2,
                               vantrel_http_request_context context, uint64_t* id) {
    ScriptedHost* host = ScriptedHost::current;
    host->sent.push_back({verb, url, always2});
    // The request is recorded before the script runs, so a refused one is still seen in sent.
    // Without a script the hook returns 1 and the send fails.
    return host->send ? host->send(context, id) : 1;
}
vantrel_http_error cancelRequest(vantrel_http_session_handle, uint64_t id) { return ScriptedHost::current->cancel(id); }
}  // namespace

ScriptedHost::ScriptedHost() {
    current = this;
    vantrel_http_setNewSessionCallback(newSession);
    vantrel_http_setDeleteSessionCallback(deleteSession);
    vantrel_http_setSendRequestCallback(sendRequest);
    vantrel_http_setCancelRequestCallback(cancelRequest);
}

ScriptedHost::~ScriptedHost() {
    vantrel_http_setNewSessionCallback(nullptr);
    vantrel_http_setDeleteSessionCallback(nullptr);
    vantrel_http_setSendRequestCallback(nullptr);
    vantrel_http_setCancelRequestCallback(nullptr);
    current = nullptr;
}

std::shared_ptr<TransferEngineImpl> ScriptedHost::makeEngine() {
    auto engine = std::dynamic_pointer_cast<TransferEngineImpl>(TransferEngine::instance());
    // The cast fails when an installed factory makes some other engine type; tests need the
    // default one for pendingCount.
    if (!engine) throw std::logic_error("not the default engine");
    return engine;
}

// The script captures this and overwrites kept on each send, so only the latest request's context
// is at hand.
void ScriptedHost::acceptAndKeep(uint64_t id) {
    send = [this, id](vantrel_http_request_context context, uint64_t* requestId) {
        kept = context;
        *requestId = id;
        return 0;
    };
}

std::vector<std::pair<std::string, std::string>> ScriptedHost::pullHeaders(vantrel_http_request_context context,
                                                                           uint32_t capacity, uint32_t* count) {
    std::vector<vantrel_http_request_header> slots(capacity);
    // An unlikely start value makes it visible when the engine leaves the count untouched.
    uint32_t filled = 12345;
    vantrel_http_onRequestHeaders(session(), slots.data(), capacity, &filled, context);
    if (count) *count = filled;
    std::vector<std::pair<std::string, std::string>> headers;
    // The second bound keeps the loop inside slots even if the reported count exceeds the
    // capacity.
    for (uint32_t i = 0; i < filled && i < capacity; ++i) headers.emplace_back(slots[i].name, slots[i].value);
    return headers;
}

std::string ScriptedHost::pullBody(vantrel_http_request_context context, uint64_t chunk) {
    uint64_t length = 0;
    vantrel_http_onRequestBodyContentLength(session(), &length, context);
    std::string body;
    std::vector<char> buffer(chunk);
    // If reads fill the buffer, 50000 bytes in chunks of 20480 take reads of 20480, 20480 and
    // 9040, then one of 0 that ends the loop.
    for (;;) {
        uint64_t read = 0;
        vantrel_http_onRequestBody(session(), body.size(), buffer.data(), &read, chunk, context);
        if (read == 0) break;
        body.append(buffer.data(), read);
    }
    if (body.size() != length) throw std::logic_error("body length differs");
    return body;
}

void ScriptedHost::answer(vantrel_http_request_context context, int32_t status,
                          const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body,
                          uint32_t result, const char* message) {
    std::vector<vantrel_http_response_header> pairs;
    // The pairs only borrow their text from headers, which outlives the calls below.
    for (const auto& [name, value] : headers) pairs.push_back({name.c_str(), value.c_str()});
    vantrel_http_onResponseHeaders(session(), pairs.data(), static_cast<int32_t>(pairs.size()), context);
    if (!body.empty()) vantrel_http_onResponseBody(session(), 0, body.data(), body.size(), context);
    // The status line is pushed after headers and body, so responders cannot rely on it coming
    // first. Completion has to stay last, as it may end the context.
    vantrel_http_onStatusLine(session(), "HTTP/1.1", status, "Reason", context);
    vantrel_http_onCompletion(session(), result, message, context);
}

}  // namespace vantrel::transfer::testing
