#pragma once
// Communicators of the engine over the real HTTP transport.
#include <memory>
#include <optional>

#include "download/engine/HttpCommunicator.h"
#include "download/engine/ICommunicator.h"

namespace gde {

class HttpCommunicatorFactory : public CommunicatorFactory {
public:
    HttpCommunicatorFactory() = default;
    // Waits and limits other than the engine's (tests shorten them).
    explicit HttpCommunicatorFactory(const DLEHTTPCommunicator::CommunicatorTimings& timings)
        : timings_(timings) {}

    std::unique_ptr<ICommunicator> createCommunicator() override;

private:
    std::optional<DLEHTTPCommunicator::CommunicatorTimings> timings_;
};

}  // namespace gde
