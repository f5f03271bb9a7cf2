#pragma once
// The download engine's flat interface: the library reference (its existence means that the engine
// log is set up) and one handle per downloaded file. Every operation returns a status (0 success).
#include <cstdint>

#include "download/engine/DleIntercept.h"
#include "download/engine/DownloadPreference.h"
#include "download/engine/RetryCounter.h"

namespace gde {

constexpr const char* kGdeVersion = "6.0.0.13";

struct GdeLib;
using GdeLibRef = GdeLib*;

class FileDownloadManager;
// The per-file handle; null when no downloader exists.
struct FileDownloaderHandle {
    FileDownloadManager* manager = nullptr;
    bool created = false;
};
using FileDownloaderRef = FileDownloaderHandle*;

// Sets up the engine log and writes its start lines. 0; 30 when the reference is already set.
int32_t initGdeLib(GdeLibRef* ref);
// Writes the end line and closes the engine log. 0; -3 for a null reference.
int32_t closeGdeLib(GdeLibRef* ref);

// -3 without a library reference; 30 when the handle is already set; -1 when no manager can be made.
int32_t createFileDownloader(GdeLibRef lib, FileDownloaderRef* handle);
// Stops the download and destroys the handle; -3 for a null handle.
int32_t closeFileDownloader(FileDownloaderRef* handle);
int32_t initFileDownload(FileDownloaderRef handle, const DownloadInput& input);
int32_t startFileDownload(FileDownloaderRef handle);
int32_t pauseFileDownload(FileDownloaderRef handle);
int32_t resumeFileDownload(FileDownloaderRef handle);
int32_t stopFileDownload(FileDownloaderRef handle);
int32_t setFileDownloadPreference(FileDownloaderRef handle, const DownloadPreference& preference);
int32_t getRemoteFileInfo(FileDownloaderRef handle, uint64_t* size, uint8_t* rangeSupported);
int32_t addFileDownloadIntercept(FileDownloaderRef handle, uint32_t kind, IDleIntercept* intercept);
int32_t getFileDownloadError(FileDownloaderRef handle, DownloadErrorInfo* out);

}  // namespace gde
