#pragma once
// A scripted stand-in for the HTTP communicator: a remote file held in memory, served in reads of a
// fixed size, with faults scripted per range start.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "download/engine/DleIntercept.h"
#include "download/engine/ICommunicator.h"

namespace gde::testing {

struct FakeFault {
    enum Kind {
        FailInit,    // the GET cannot be started: error
        ErrorAfter,  // a read fails once `bytes` were delivered
        EndAfter,    // the response ends after `bytes` (shorter than asked for)
        Silent,      // reads deliver nothing
    };
    Kind kind = ErrorAfter;
    uint64_t bytes = 0;
    TransferErrorInfo error;
};

struct FakeRequest {
    enum Kind { Head, Range, Whole };
    Kind kind = Head;
    uint64_t start = 0;
    uint64_t end = 0;  // inclusive
};

class FakeServer {
public:
    explicit FakeServer(std::string content = std::string()) : content(std::move(content)) {}

    std::string content;
    std::string etag = "\"v1\"";
    std::string contentEncoding;
    bool acceptsRanges = true;
    uint64_t readSize = 0x10000;

    // Errors of HEAD requests, one per request, in turn.
    void failHeads(const TransferErrorInfo& error, int times);
    // The next GET starting at start shows this fault (several queue up).
    void addFault(uint64_t start, const FakeFault& fault);
    // Called before every read with the start of the GET being read.
    void setOnRead(std::function<void(uint64_t start)> hook);

    std::vector<FakeRequest> requests() const;
    int headCount() const;
    int getCount() const;

private:
    friend class FakeCommunicator;
    bool nextHeadFailure(TransferErrorInfo& out);
    bool nextFault(uint64_t start, FakeFault& out);
    void record(const FakeRequest& request);
    std::function<void(uint64_t)> onRead() const;

    mutable std::mutex lock_;
    std::deque<TransferErrorInfo> headFailures_;
    std::map<uint64_t, std::deque<FakeFault>> faults_;
    std::vector<FakeRequest> requests_;
    std::function<void(uint64_t)> onRead_;
};

class FakeCommunicator : public ICommunicator {
public:
    explicit FakeCommunicator(FakeServer& server) : server_(server) {}

    bool initialize(ProxyHolder& proxyHolder, EnginePreference& preference) override;
    bool createAndSendRequest(const std::string& path) override;
    bool getRemoteFileSize(uint64_t& size) override;
    bool getResponseHeaderValue(const std::string& name, std::string& value) override;
    bool initHttpDownload(uint64_t start, uint64_t end) override;
    bool initHttpDownloadWholeFile() override;
    ReadStatus downloadRemainingData(uint8_t* buffer, uint64_t capacity, uint64_t& bytesRead) override;
    ReadStatus readData(uint8_t* buffer, uint64_t capacity, uint64_t& bytesRead) override;
    bool checkByteRangeAcceptanceByServer(uint64_t fileSize, bool forceHead) override;
    TransferErrorInfo getErrorInfo() override;
    bool stopDownload() override;

private:
    bool head();
    bool startGet(FakeRequest::Kind kind, uint64_t start, uint64_t endExclusive);
    void setError(const TransferErrorInfo& error);

    FakeServer& server_;
    bool initialised_ = false;
    std::atomic<bool> cancelled_{false};
    bool started_ = false;
    uint64_t requestStart_ = 0;
    uint64_t position_ = 0;
    uint64_t end_ = 0;
    uint64_t delivered_ = 0;
    bool hasFault_ = false;
    FakeFault fault_;
    std::map<std::string, std::string> headers_;
    std::mutex errorLock_;
    TransferErrorInfo error_;
};

class FakeFactory : public CommunicatorFactory {
public:
    explicit FakeFactory(FakeServer& server) : server_(server) {}
    std::unique_ptr<ICommunicator> createCommunicator() override;

    std::atomic<int> communicators{0};

private:
    FakeServer& server_;
};

// Records every notification; answers with the handler's result (0 without one).
class RecordingIntercept : public IDleIntercept {
public:
    using Handler = std::function<int32_t(uint32_t kind, void* data, uint32_t size)>;
    explicit RecordingIntercept(Handler handler = nullptr) : handler_(std::move(handler)) {}

    int32_t notify(uint32_t kind, void* data, uint32_t size) override;

    struct Call {
        uint32_t kind;
        uint32_t size;
        std::string text;       // NOTIFY_ETAG, NOTIFY_FILE_COMPLETE
        uint64_t segmentIndex;  // segment kinds
        uint64_t segmentSize;
    };
    std::vector<Call> calls() const;
    std::vector<Call> callsOf(uint32_t kind) const;

private:
    Handler handler_;
    mutable std::mutex lock_;
    std::vector<Call> calls_;
};

TransferErrorInfo transferError(uint32_t errorClass, int64_t code = 0, const std::string& message = "m");

// Deterministic bytes of the given length.
std::string patternBytes(size_t length, uint32_t seed = 1);

}  // namespace gde::testing
