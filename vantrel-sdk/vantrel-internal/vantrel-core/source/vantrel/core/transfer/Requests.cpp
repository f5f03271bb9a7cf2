/*
 * Starts a request whose responder belongs to its handle, and stores the final response there
 * before the completion runs. The callbacks hold the handle weakly because the handle owns the
 * responder and the responder owns them; a strong pointer would be a cycle.
 */
#include "vantrel/core/transfer/Requests.h"

namespace vantrel::transfer {

void detail::start(Executor& executor, const http::Request& request, const std::shared_ptr<RequestHandle>& handle) {
    handle->setContext(executor.createContext(request));
    executor.executeRequestAsync(handle->context(), *handle->responder());
}

std::shared_ptr<RequestHandle> performRequestWithBasicResponder(
    Executor& executor, const http::Request& request, std::function<void(const http::Response&)> completion) {
    auto handle = std::make_shared<RequestHandle>();
    std::weak_ptr<RequestHandle> weak = handle;
    // The error callback has to read the responder it is passed to, which does not exist yet. This
    // shared cell is filled after construction and before the request starts.
    auto collected = std::make_shared<const http::BasicResponder*>(nullptr);
    auto responder = std::make_unique<http::BasicResponder>(
        [weak, completion](const http::Response& response) {
            auto owner = weak.lock();
            if (!owner) return;
            owner->response = response;
            if (completion) completion(response);
        },
        [weak, completion, collected](const std::error_code&) {
            auto owner = weak.lock();
            if (!owner) return;
            // The responder has stored the error in its response.
            owner->response = (*collected)->response();
            if (completion) completion(owner->response);
        });
    *collected = responder.get();
    handle->setResponder(std::move(responder));
    detail::start(executor, request, handle);
    return handle;
}

}  // namespace vantrel::transfer
