#pragma once
// What the download engine needs of an HTTP communicator: one instance per download thread (kept for
// all its jobs, so its connection is reused) or per size/ETag request, driven by one thread; only
// stopDownload may be called from another thread.
#include <cstdint>
#include <memory>
#include <string>

#include "download/engine/ProxyManager.h"
#include "download/engine/TransferErrorInfo.h"

namespace gde {

struct EnginePreference;

// Result of a body read.
enum ReadStatus : uint32_t {
    kReadError = 0,  // failed or cancelled; getErrorInfo tells why
    kReadMoreData = 1,
    kReadComplete = 2,
    kReadNotInitialized = 3,
};

class ICommunicator {
public:
    virtual ~ICommunicator() = default;

    // Binds the instance to the download; re-arms an instance that was stopped.
    virtual bool initialize(ProxyHolder& proxyHolder, EnginePreference& preference) = 0;
    // Synchronous HEAD to the preference's host and this path.
    virtual bool createAndSendRequest(const std::string& path) = 0;
    // Synchronous HEAD; the size is the response's Content-Length.
    virtual bool getRemoteFileSize(uint64_t& size) = 0;
    // From the last response's headers; empty when absent.
    virtual bool getResponseHeaderValue(const std::string& name, std::string& value) = 0;
    // Whether the last HEAD was answered by the URL it was sent to: a HEAD a redirect led elsewhere
    // names the validators of another URL than the one the GETs of the file are answered from.
    virtual bool headAnsweredWhereSent() { return true; }
    // The URL that answered the last request (after its redirects); empty when unknown.
    virtual std::string answeredUrl() { return {}; }
    // Starts a GET of bytes start to end (inclusive); nothing is sent while one is started.
    virtual bool initHttpDownload(uint64_t start, uint64_t end) = 0;
    // Like initHttpDownload, with a request that may ask on up to streamEnd: reads still complete at
    // end, and the next call for the bytes right after end reads on from the same answer.
    virtual bool initHttpDownloadStream(uint64_t start, uint64_t end, uint64_t /*streamEnd*/) {
        return initHttpDownload(start, end);
    }
    virtual bool initHttpDownloadWholeFile() = 0;
    virtual ReadStatus downloadRemainingData(uint8_t* buffer, uint64_t capacity, uint64_t& bytesRead) = 0;
    virtual ReadStatus readData(uint8_t* buffer, uint64_t capacity, uint64_t& bytesRead) = 0;
    // True when the server answers a request for the file's last two bytes with 206 and length 2.
    virtual bool checkByteRangeAcceptanceByServer(uint64_t fileSize, bool forceHead) = 0;
    virtual TransferErrorInfo getErrorInfo() = 0;
    // Cancels the transfer; safe from another thread; a second call returns at once.
    virtual bool stopDownload() = 0;
};

// Makes the HTTP objects of one download.
class CommunicatorFactory {
public:
    virtual ~CommunicatorFactory() = default;
    virtual std::unique_ptr<ICommunicator> createCommunicator() = 0;
};

}  // namespace gde
