/*
 * Puts a flat set of functions in front of FileDownloadManager, so callers hold only two kinds of
 * pointer. A caller first obtains a library reference, which opens the engine log, and passes it
 * in to create a handle per file. Each handle owns one manager; the per-file calls look it up and
 * return its status unchanged. A missing reference, handle or output pointer gives -3 before any
 * manager is called. The library keeps no list of handles, so closing it leaves open ones to their
 * owners.
 */
#include "download/GdeLib.h"

#include <new>

#include "download/engine/EngineLog.h"
#include "download/engine/FileDownloadManager.h"

namespace gde {

// Carries no data: a non-null pointer to it is all that createFileDownloader looks for.
struct GdeLib {};

namespace {

// Folds a null handle and a handle without a manager into one null result, so each wrapper needs a
// single check.
FileDownloadManager* managerOf(FileDownloaderRef handle) {
    return handle != nullptr ? handle->manager : nullptr;
}

}  // namespace

int32_t initGdeLib(GdeLibRef* ref) {
    // Opened before the reference is checked, so that calls ending in -3 or 30 are logged as well.
    openEngineLog();
    logInfo("*******************start of Download****************");
    logInfo("GDE Version is %s", kGdeVersion);
    if (ref == nullptr) return -3;
    // Any non-null value counts as initialized, so the caller must set its reference to null
    // before the first call.
    if (*ref != nullptr) {
        logTrace("lib ref already initialized");
        return 30;
    }
    *ref = new GdeLib;
    return 0;
}

int32_t closeGdeLib(GdeLibRef* ref) {
    if (ref == nullptr || *ref == nullptr) return -3;
    // Written while the log is still open. The reference is cleared afterwards, so a second close
    // returns -3.
    logInfo("*******************End****************\n\n");
    closeEngineLog();
    delete *ref;
    *ref = nullptr;
    return 0;
}

int32_t createFileDownloader(GdeLibRef lib, FileDownloaderRef* handle) {
    if (lib == nullptr || handle == nullptr) {
        logWarn(__func__, "createFileDownloader: invalid param");
        return -3;
    }
    if (*handle != nullptr) return 30;
    // With nothrow, a failed allocation gives null instead of an exception. The manager is tried
    // only if the handle was made, so the one null check below covers both failures, and deleting
    // a null handle does nothing.
    auto* created = new (std::nothrow) FileDownloaderHandle;
    FileDownloadManager* manager = created != nullptr ? new (std::nothrow) FileDownloadManager : nullptr;
    if (manager == nullptr) {
        delete created;
        logWarn(__func__, "failed to create file downloader");
        return -1;
    }
    // The caller's handle is set only once the object is complete; on failure it stays null.
    created->manager = manager;
    created->created = true;
    *handle = created;
    return 0;
}

// Takes the address of the handle so that it can be nulled, which turns a repeated close into -3.
int32_t closeFileDownloader(FileDownloaderRef* handle) {
    if (handle == nullptr || *handle == nullptr) {
        logWarn(__func__, "closeFileDownloader: invalid param");
        return -3;
    }
    // The download is stopped before its manager is destroyed, and the manager goes before the
    // handle that owns it.
    if ((*handle)->manager != nullptr) {
        (*handle)->manager->stop();
        delete (*handle)->manager;
    }
    delete *handle;
    *handle = nullptr;
    return 0;
}

int32_t initFileDownload(FileDownloaderRef handle, const DownloadInput& input) {
    FileDownloadManager* m = managerOf(handle);
    return m != nullptr ? m->init(input) : -3;
}

int32_t startFileDownload(FileDownloaderRef handle) {
    FileDownloadManager* m = managerOf(handle);
    return m != nullptr ? m->start() : -3;
}

int32_t pauseFileDownload(FileDownloaderRef handle) {
    FileDownloadManager* m = managerOf(handle);
    return m != nullptr ? m->pause() : -3;
}

int32_t resumeFileDownload(FileDownloaderRef handle) {
    FileDownloadManager* m = managerOf(handle);
    return m != nullptr ? m->resume() : -3;
}

int32_t stopFileDownload(FileDownloaderRef handle) {
    FileDownloadManager* m = managerOf(handle);
    return m != nullptr ? m->stop() : -3;
}

int32_t setFileDownloadPreference(FileDownloaderRef handle, const DownloadPreference& preference) {
    FileDownloadManager* m = managerOf(handle);
    return m != nullptr ? m->setPreference(preference) : -3;
}

int32_t getRemoteFileInfo(FileDownloaderRef handle, uint64_t* size, uint8_t* rangeSupported) {
    FileDownloadManager* m = managerOf(handle);
    // The output pointers are checked here because the manager takes references, and a null one
    // must not be dereferenced.
    if (m == nullptr || size == nullptr || rangeSupported == nullptr) return -3;
    return m->getRemoteFileSize(*size, *rangeSupported);
}

// Passes the pointer on as it is; this layer neither keeps nor frees the intercept.
int32_t addFileDownloadIntercept(FileDownloaderRef handle, uint32_t kind, IDleIntercept* intercept) {
    FileDownloadManager* m = managerOf(handle);
    return m != nullptr ? m->addIntercept(kind, intercept) : -3;
}

int32_t getFileDownloadError(FileDownloaderRef handle, DownloadErrorInfo* out) {
    FileDownloadManager* m = managerOf(handle);
    if (m == nullptr || out == nullptr) return -3;
    return m->getErrorInfo(*out);
}

}  // namespace gde
