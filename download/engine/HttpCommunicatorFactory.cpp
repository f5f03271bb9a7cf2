/*
 * Adapts the HTTP layer's communicator to the engine's ICommunicator interface. Each factory call
 * yields a new adapter that owns one http::HttpCommunicator and forwards calls to it. Two things
 * are translated on the way: read statuses, from one enum to the other, and the engine's uint8_t
 * buffers, which are passed on as char pointers. Timings stored in the factory reach each new
 * communicator in the adapter's constructor, so before the engine can initialize it.
 */
#include "download/engine/HttpCommunicatorFactory.h"

namespace gde {
namespace {

namespace http = DLEHTTPCommunicator;

// Maps by name instead of casting, so the two enums need not share numeric values. A status
// without a case of its own is reported as a failed read.
ReadStatus toReadStatus(http::ReadStatus status) {
    switch (status) {
        case http::kReadMoreData:
            return kReadMoreData;
        case http::kReadComplete:
            return kReadComplete;
        case http::kReadNotInitialised:
            return kReadNotInitialized;
        default:
            return kReadError;
    }
}

class HttpTransportCommunicator : public ICommunicator {
public:
    explicit HttpTransportCommunicator(const std::optional<http::CommunicatorTimings>& timings) {
        // A default-constructed factory has no timings, and the communicator then keeps its own.
        if (timings) communicator_.setTimings(*timings);
    }

    bool initialize(ProxyHolder& proxyHolder, EnginePreference& preference) override {
        return communicator_.initialize(proxyHolder, preference);
    }
    bool createAndSendRequest(const std::string& path) override {
        return communicator_.createAndSendRequest(path);
    }
    bool getRemoteFileSize(uint64_t& size) override { return communicator_.getRemoteFileSize(size); }
    bool getResponseHeaderValue(const std::string& name, std::string& value) override {
        return communicator_.getResponseHeaderValue(name, value);
    }
    bool headAnsweredWhereSent() override { return communicator_.headAnsweredWhereSent(); }
    std::string answeredUrl() override { return communicator_.answeredUrl(); }
    bool initHttpDownload(uint64_t start, uint64_t end) override {
        return communicator_.initHttpDownload(start, end);
    }
    bool initHttpDownloadStream(uint64_t start, uint64_t end, uint64_t streamEnd) override {
        // Must be overridden: the interface's default drops streamEnd and would ask for the bytes
        // up to end only.
        return communicator_.initHttpDownload(start, end, streamEnd);
    }
    bool initHttpDownloadWholeFile() override { return communicator_.initHttpDownloadWholeFile(); }
    ReadStatus downloadRemainingData(uint8_t* buffer, uint64_t capacity, uint64_t& bytesRead) override {
        return toReadStatus(
            communicator_.downloadRemainingData(reinterpret_cast<char*>(buffer), capacity, bytesRead));
    }
    ReadStatus readData(uint8_t* buffer, uint64_t capacity, uint64_t& bytesRead) override {
        return toReadStatus(communicator_.readData(reinterpret_cast<char*>(buffer), capacity, bytesRead));
    }
    bool checkByteRangeAcceptanceByServer(uint64_t fileSize, bool forceHead) override {
        return communicator_.checkByteRangeAcceptanceByServer(fileSize, forceHead);
    }
    TransferErrorInfo getErrorInfo() override { return communicator_.getErrorInfo(); }
    bool stopDownload() override { return communicator_.stopDownload(); }

private:
    http::HttpCommunicator communicator_;
};

}  // namespace

std::unique_ptr<ICommunicator> HttpCommunicatorFactory::createCommunicator() {
    return std::make_unique<HttpTransportCommunicator>(timings_);
}

}  // namespace gde
