#pragma once
// Starting a request with a responder owned by its handle. The responder reaches the handle only
// weakly: once the caller has dropped the handle, nothing is delivered.
#include <functional>
#include <memory>

#include "vantrel/core/http/Http.h"
#include "vantrel/core/http/JsonResponder.h"
#include "vantrel/core/transfer/Executor.h"

namespace vantrel::transfer {

namespace detail {
// Creates the context, stores it in the handle and starts it.
void start(Executor& executor, const http::Request& request, const std::shared_ptr<RequestHandle>& handle);
}  // namespace detail

// The completion gets the response, which carries the error of a failed request.
std::shared_ptr<RequestHandle> performRequestWithBasicResponder(
    Executor& executor, const http::Request& request, std::function<void(const http::Response&)> completion);

// The callback gets the parsed entity, or a default one and the response carrying the error.
template <class Entity, class Parser>
std::shared_ptr<RequestHandle> getEntity(Executor& executor, const http::Request& request,
                                         std::function<void(const Entity&, const http::Response&)> callback) {
    auto handle = std::make_shared<RequestHandle>();
    std::weak_ptr<RequestHandle> weak = handle;
    handle->setResponder(std::make_unique<http::JsonResponder<Entity, Parser>>(
        [weak, callback](const Entity& entity, const http::Response& response) {
            auto owner = weak.lock();
            if (!owner) return;
            owner->response = response;
            if (callback) callback(entity, response);
        },
        [weak, callback](const std::error_code&, const http::Response& response) {
            auto owner = weak.lock();
            if (!owner) return;
            owner->response = response;
            if (callback) callback(Entity{}, response);
        }));
    detail::start(executor, request, handle);
    return handle;
}

}  // namespace vantrel::transfer
