#pragma once
// One request through the SDK's request executor with a BasicResponder, as the SDK's callers make
// it; counts completions and collects errors.
#include <memory>
#include <system_error>
#include <vector>

#include "vantrel/core/transfer/Executor.h"

namespace lumaris::testing {

struct ExecutorCall {
    int completions = 0;
    std::vector<std::error_code> errors;
    // Last, so that it goes first: its destructor may still report to the fields above.
    std::shared_ptr<vantrel::transfer::RequestHandle> handle =
        std::make_shared<vantrel::transfer::RequestHandle>();

    ExecutorCall() {
        handle->setResponder(std::make_unique<vantrel::http::BasicResponder>(
            [this](const vantrel::http::Response& r) {
                ++completions;
                handle->response = r;
            },
            [this](const std::error_code& e) { errors.push_back(e); }));
    }
    void start(const std::shared_ptr<vantrel::transfer::TransferEngine>& engine,
               const vantrel::http::Request& request) {
        vantrel::transfer::ExecutorImpl executor(engine);
        handle->setContext(executor.createContext(request));
        executor.executeRequestAsync(handle->context(), *handle->responder());
    }
    const vantrel::http::Response& collected() const {
        return static_cast<vantrel::http::BasicResponder*>(handle->responder())->response();
    }
};

}  // namespace lumaris::testing
