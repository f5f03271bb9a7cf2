/*
 * Serves HEAD and GET calls from a string held in memory and logs them for the tests to count. A
 * GET draws at most one fault from the queue of its start offset when it starts; the reads that
 * follow apply it while they move the position towards the end. The fault queues, the log and the
 * read hook are shared by the communicators of one server and sit behind its lock, while the
 * content and the other public settings are read without it, so tests change them when no read is
 * running. A communicator must be initialised before its first request, and again after a stop.
 */
#include "download/engine/tests/FakeCommunicator.h"

#include <algorithm>
#include <cstring>

namespace gde::testing {

void FakeServer::failHeads(const TransferErrorInfo& error, int times) {
    std::lock_guard<std::mutex> guard(lock_);
    for (int i = 0; i < times; ++i)
        headFailures_.push_back(error);
}

void FakeServer::addFault(uint64_t start, const FakeFault& fault) {
    std::lock_guard<std::mutex> guard(lock_);
    faults_[start].push_back(fault);
}

void FakeServer::setOnRead(std::function<void(uint64_t)> hook) {
    std::lock_guard<std::mutex> guard(lock_);
    onRead_ = std::move(hook);
}

std::vector<FakeRequest> FakeServer::requests() const {
    std::lock_guard<std::mutex> guard(lock_);
    return requests_;
}

int FakeServer::headCount() const {
    std::lock_guard<std::mutex> guard(lock_);
    return static_cast<int>(std::count_if(requests_.begin(), requests_.end(),
                                          [](const FakeRequest& r) { return r.kind == FakeRequest::Head; }));
}

int FakeServer::getCount() const {
    std::lock_guard<std::mutex> guard(lock_);
    return static_cast<int>(std::count_if(requests_.begin(), requests_.end(),
                                          [](const FakeRequest& r) { return r.kind != FakeRequest::Head; }));
}

// Takes the failure out of the queue, so a HEAD sent again meets the next one or, once the queue
// is empty, succeeds.
bool FakeServer::nextHeadFailure(TransferErrorInfo& out) {
    std::lock_guard<std::mutex> guard(lock_);
    if (headFailures_.empty()) return false;
    out = headFailures_.front();
    headFailures_.pop_front();
    return true;
}

// Each fault serves one request: with a single fault queued for a start, the first GET from there
// fails and the second is answered normally.
bool FakeServer::nextFault(uint64_t start, FakeFault& out) {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = faults_.find(start);
    if (it == faults_.end() || it->second.empty()) return false;
    out = it->second.front();
    it->second.pop_front();
    return true;
}

void FakeServer::record(const FakeRequest& request) {
    std::lock_guard<std::mutex> guard(lock_);
    requests_.push_back(request);
}

// Hands out a copy, so the hook runs after the lock is released. A hook may then block, or ask for
// the request log, without holding up the server's other users.
std::function<void(uint64_t)> FakeServer::onRead() const {
    std::lock_guard<std::mutex> guard(lock_);
    return onRead_;
}

bool FakeCommunicator::initialize(ProxyHolder& /*proxyHolder*/, EnginePreference& /*preference*/) {
    // Repeating the call on a live communicator changes nothing, so a response being read goes on.
    // After a stop it clears the cancellation and drops the old response, and the next GET is a
    // new request.
    if (initialised_ && !cancelled_) return true;
    initialised_ = true;
    cancelled_ = false;
    started_ = false;
    return true;
}

void FakeCommunicator::setError(const TransferErrorInfo& error) {
    std::lock_guard<std::mutex> guard(errorLock_);
    error_ = error;
}

TransferErrorInfo FakeCommunicator::getErrorInfo() {
    std::lock_guard<std::mutex> guard(errorLock_);
    return error_;
}

bool FakeCommunicator::head() {
    // Logged before the checks, so a HEAD that is refused or scripted to fail still counts in
    // headCount(). A GET, by contrast, is logged only once it has passed the check for an
    // initialised communicator.
    server_.record({FakeRequest::Head, 0, 0});
    if (!initialised_ || cancelled_) {
        setError(transferError(ERROR_HTTP_NOT_INITIALIZED, 0, ""));
        return false;
    }
    TransferErrorInfo failure;
    if (server_.nextHeadFailure(failure)) {
        setError(failure);
        return false;
    }
    headers_.clear();
    if (!server_.etag.empty()) headers_["ETag"] = server_.etag;
    return true;
}

bool FakeCommunicator::createAndSendRequest(const std::string& /*path*/) {
    return head();
}

bool FakeCommunicator::getRemoteFileSize(uint64_t& size) {
    if (!head()) return false;
    size = server_.content.size();
    return true;
}

bool FakeCommunicator::getResponseHeaderValue(const std::string& name, std::string& value) {
    // A header that is absent gives an empty value and still returns true; the result does not
    // tell the two apart.
    auto it = headers_.find(name);
    value = it == headers_.end() ? std::string() : it->second;
    return true;
}

bool FakeCommunicator::startGet(FakeRequest::Kind kind, uint64_t start, uint64_t endExclusive) {
    if (!initialised_ || cancelled_) {
        setError(transferError(ERROR_HTTP_NOT_INITIALIZED, 0, ""));
        return false;
    }
    // While a response is open, another start sends nothing, logs nothing and ignores the new
    // range.
    if (started_) return true;
    // The log holds inclusive ends. The test for zero keeps an empty file's end at 0 instead of
    // wrapping round to the largest number.
    server_.record({kind, start, endExclusive == 0 ? 0 : endExclusive - 1});
    hasFault_ = server_.nextFault(start, fault_);
    if (hasFault_ && fault_.kind == FakeFault::FailInit) {
        setError(fault_.error);
        return false;
    }
    started_ = true;
    requestStart_ = start;
    position_ = start;
    // A range that runs past the file is cut to what exists: asked for bytes 0 to 99 of a file of
    // 40, the response ends at 40.
    end_ = std::min<uint64_t>(endExclusive, server_.content.size());
    delivered_ = 0;
    headers_.clear();
    if (!server_.etag.empty()) headers_["ETag"] = server_.etag;
    if (!server_.contentEncoding.empty()) headers_["Content-Encoding"] = server_.contentEncoding;
    return true;
}

bool FakeCommunicator::initHttpDownload(uint64_t start, uint64_t end) {
    return startGet(FakeRequest::Range, start, end + 1);
}

bool FakeCommunicator::initHttpDownloadWholeFile() {
    return startGet(FakeRequest::Whole, 0, server_.content.size());
}

ReadStatus FakeCommunicator::downloadRemainingData(uint8_t* buffer, uint64_t capacity, uint64_t& bytesRead) {
    bytesRead = 0;
    // The hook runs before the cancellation check, so a read that a test holds here and stops
    // meanwhile comes back as an error without delivering bytes.
    if (auto hook = server_.onRead()) hook(requestStart_);
    if (cancelled_) {
        setError(transferError(ERROR_HTTP_INTERMITTENT, 0, "cancelled"));
        return kReadError;
    }
    if (!initialised_ || !started_) return kReadNotInitialized;

    uint64_t limit = end_;
    if (hasFault_) {
        switch (fault_.kind) {
            case FakeFault::Silent:
                return kReadMoreData;
            case FakeFault::ErrorAfter:
                // With 0x10000 bytes and reads of 0x8000, two reads deliver data and the third
                // fails. If the whole range fits within the limit, the response completes first
                // and the error does not show.
                if (delivered_ >= fault_.bytes) {
                    setError(fault_.error);
                    started_ = false;
                    return kReadError;
                }
                limit = std::min(limit, position_ + (fault_.bytes - delivered_));
                break;
            case FakeFault::EndAfter:
                limit = std::min(limit, requestStart_ + fault_.bytes);
                if (position_ >= limit) {
                    started_ = false;
                    return kReadComplete;
                }
                break;
            default:
                break;
        }
    }
    // The limit may have been lowered by the fault, so one large read cannot step over the point
    // where it is due.
    const uint64_t n = std::min({capacity, server_.readSize, limit - position_});
    std::memcpy(buffer, server_.content.data() + position_, n);
    position_ += n;
    delivered_ += n;
    bytesRead = n;
    // Compared with the real end, not the lowered limit: a read stopped by a fault still reports
    // more data, and the next read shows the fault. The last bytes of a normal response arrive
    // together with the complete status.
    if (position_ >= end_) {
        started_ = false;
        return kReadComplete;
    }
    return kReadMoreData;
}

ReadStatus FakeCommunicator::readData(uint8_t* buffer, uint64_t capacity, uint64_t& bytesRead) {
    return downloadRemainingData(buffer, capacity, bytesRead);
}

bool FakeCommunicator::checkByteRangeAcceptanceByServer(uint64_t /*fileSize*/, bool /*forceHead*/) {
    return server_.acceptsRanges;
}

bool FakeCommunicator::stopDownload() {
    cancelled_ = true;
    return true;
}

std::unique_ptr<ICommunicator> FakeFactory::createCommunicator() {
    ++communicators;
    return std::make_unique<FakeCommunicator>(server_);
}

int32_t RecordingIntercept::notify(uint32_t kind, void* data, uint32_t size) {
    Call call{kind, size, {}, 0, 0};
    if (data == nullptr) {
        // nothing to copy
    } else if (kind == NOTIFY_ETAG || kind == NOTIFY_FILE_COMPLETE) {
        call.text.assign(static_cast<const char*>(data), size);
    } else if (kind == NOTIFY_SEGMENT_DOWNLOADED || kind == NOTIFY_SEGMENT_WRITTEN) {
        const auto* record = static_cast<const SegmentRecord*>(data);
        call.segmentIndex = record->index;
        call.segmentSize = record->size;
    }
    {
        // The lock covers just the append. The handler runs after it is released and may therefore
        // block or look at the recorded calls, which already include this one.
        std::lock_guard<std::mutex> guard(lock_);
        calls_.push_back(call);
    }
    return handler_ ? handler_(kind, data, size) : 0;
}

std::vector<RecordingIntercept::Call> RecordingIntercept::calls() const {
    std::lock_guard<std::mutex> guard(lock_);
    return calls_;
}

std::vector<RecordingIntercept::Call> RecordingIntercept::callsOf(uint32_t kind) const {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<Call> out;
    for (const Call& call : calls_) {
        if (call.kind == kind) out.push_back(call);
    }
    return out;
}

TransferErrorInfo transferError(uint32_t errorClass, int64_t code, const std::string& message) {
    TransferErrorInfo error;
    error.errorClass = errorClass;
    error.errorCode = code;
    error.message = message;
    return error;
}

// A linear congruential generator modulo 2^32; the top byte is taken because the low bits of such
// a generator repeat after short periods. With one seed a shorter result is a prefix of a longer
// one, so tests that need a different version of a file pass another seed.
std::string patternBytes(size_t length, uint32_t seed) {
    std::string bytes(length, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < length; ++i) {
        x = x * 1664525u + 1013904223u;
        bytes[i] = static_cast<char>(x >> 24);
    }
    return bytes;
}

}  // namespace gde::testing
