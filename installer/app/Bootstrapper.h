#pragma once
// The installer's side of the package download manager: it fills the manager's initiator and
// preference records, runs one manager instance per download, polls it every 100 ms until it has
// finished, maps the manager's error code to an installer error code and reports failures through
// the workflow's handleError.
//
// Downloads: the application list (a single file from the package service), and packages named by
// a manifest (the VOZ package, the log collector tool) with one retry on a transient failure.
//
// Threads: each call runs on its caller's thread (the workflow thread, the VOZ thread, the view's
// log-collector thread); the manager calls AssetDownloader::notify from its own threads.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "download/pdm/PackageDownloadManager.h"
#include "installer/voz/VozWorkflowHost.h"

// Receives the manager's notifications for one download; lives on the caller's stack.
class AssetDownloader final : public orvex::PackageDownloadManager::IPdmIntercept {
public:
    // Kind 0 (progress): prints "Progress of PDM is <percent>" to standard output. Kind 1 (error):
    // keeps a copy of the error record. Always 0.
    int32_t notify(uint32_t* kind, void* data, uint32_t size) override;

    // The last error record the manager reported; false when none was.
    bool lastError(orvex::PackageDownloadManager::PdmError& error) const;

private:
    mutable std::mutex mutex_;
    bool hasError_ = false;
    orvex::PackageDownloadManager::PdmError error_;
};

// The manager's flat functions; tests put a scripted manager in their place.
struct PdmFunctions {
    using Handle = orvex::PackageDownloadManager::PdmHandle;
    std::function<void(Handle*)> create;
    std::function<int32_t(Handle*, const orvex::PackageDownloadManager::PdmInitRecord&)> init;
    std::function<int32_t(Handle*)> start;
    std::function<void(Handle*, orvex::PackageDownloadManager::Progress&)> getProgress;
    std::function<void(Handle*, orvex::PackageDownloadManager::PdmError&)> getError;
    std::function<void(Handle*)> destroy;

    // The package download manager itself.
    static PdmFunctions Manager();
};

class Bootstrapper : public VozPackageDownloader {
public:
    // Errors go to the host's handleError and setErrorDetail; the temporary folder and the proxy
    // credentials come from it too. The other inputs are the application context's.
    explicit Bootstrapper(VozWorkflowHost& host);

    // The package-service query for the application list: the configured service URL followed by
    // name=Lumaris, name=QWPXB, name=QWLCT (log collection offered), osVersion, platform and version
    // (the context's target version, when set). Characters of a value that would end it or start
    // another parameter are percent-encoded.
    std::string getPackageServiceURL();

    // Downloads the application list into "<temporary folder>/applications.xml"; path is written
    // even when the download fails. False on failure (already reported).
    bool downloadApplicationXML(AssetDownloader* intercept, std::string& path);

    // Downloads the package named by the manifest URL into location. A failure with installer code
    // 201, 202, 204, 205, 207 or 214 is retried once (retry set). False on failure (already
    // reported).
    bool downloadAsset(AssetDownloader* intercept, const std::string& url, const std::string& location,
                       const bool* retry);
    // VozPackageDownloader: the same with an AssetDownloader of its own.
    bool downloadAsset(const std::string& manifestUrl, const std::string& folder, bool retry) override;

    // Manager error code to installer error code.
    static int32_t getInstallerErrorCode(int32_t managerCode);

    void setPdmFunctions(PdmFunctions functions);
    // Performs the waits between polls; empty: a real sleep.
    void setSleep(std::function<void(std::chrono::milliseconds)> sleep);

    static constexpr std::chrono::milliseconds kPollInterval{100};

private:
    PdmFunctions functions() const;
    void sleep(std::chrono::milliseconds duration) const;
    void useManagerLogger() const;
    void setProxyCredentials(gde::DownloadPreference& preference);
    // Polls until the manager is paused with an error, stopped or complete; the last progress
    // record and the error record read after the loop.
    void poll(orvex::PackageDownloadManager::PdmHandle* handle,
              orvex::PackageDownloadManager::Progress& progress,
              orvex::PackageDownloadManager::PdmError& error) const;

    VozWorkflowHost& host_;
    mutable std::mutex mutex_;  // the two replaceable members
    PdmFunctions functions_;
    std::function<void(std::chrono::milliseconds)> sleep_;
};
