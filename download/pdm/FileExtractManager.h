#pragma once
// Extraction while downloading: entries of a ZIP package are extracted from the partly downloaded
// file as soon as all their bytes are on disk.
#include <atomic>
#include <cstdint>
#include <string>

namespace lumaris::platform::homefiles {
class HeldFolder;
}

namespace orvex::PackageDownloadManager {

class PDMInstance;

enum FileExtractState : uint32_t {
    kExtractIdle = 0,
    kExtractCancelled = 1,
    kExtractRunning = 2,
    kExtractCompleted = 3,
    kExtractFailed = 4,
};

// What one run needs to know besides the file: where to extract, how entries are stored and how
// the engine lays the file out in segments.
struct ExtractLayout {
    uint64_t assetSize = 0;
    // The segment size the engine actually uses; held to the engine's limits as the engine does.
    uint64_t segmentSize = 0x200000;
    std::string extractionFolder;
    int32_t entryMode = -1;
};

class FileExtractManager {
public:
    explicit FileExtractManager(PDMInstance* owner);
    FileExtractManager(const FileExtractManager&) = delete;
    FileExtractManager& operator=(const FileExtractManager&) = delete;
    virtual ~FileExtractManager();

    // Starts the extraction thread; true when it runs.
    virtual bool start();
    // Resets, then keeps the asset URL, the work folder, the file name and the layout. The partial
    // file is opened once, through the held work folder (given: that very folder, never reached by its
    // path; else the work folder is opened once by start), and only as the run's own regular file;
    // every helper reads that one descriptor. The extraction folder is opened once by the extraction thread and
    // held: every entry is made below it.
    void setup(const std::string& assetUrl, const std::string& workFolder, const std::string& fileName,
               const ExtractLayout& layout, const lumaris::platform::homefiles::HeldFolder* work = nullptr);
    // Called on an engine thread when a segment is on disk.
    void onSegmentWritten(uint64_t segment);
    // The whole file is on disk, including segments that an earlier run wrote and that a resumed
    // download does not announce again: every segment counts as written. Once everything is written
    // the extraction either goes on to its end or fails; it never waits for more data.
    void onDownloadComplete();
    // Sets the cancelled state and returns without waiting: the extraction thread and its helpers
    // stop at their next check (a helper inside an entry stops there and removes what it wrote of
    // it). setup and the destructor wait for them. A completed or failed extraction keeps its state.
    void cancel();
    FileExtractState getState() const;
    // Why the extraction failed, in one line (the first reason when several helpers failed); empty
    // while it has not failed.
    std::string getFailure() const;
    // Bytes written so far for LZMA2 entries (entry mode 1); 0 for other archives.
    uint64_t getExtractedBytes() const;
    // Entries extracted so far, whatever their storage: the extraction's progress for any archive.
    uint64_t getExtractedEntryCount() const;

private:
    struct Impl;
    Impl* impl_;
    PDMInstance* owner_;
};

}  // namespace orvex::PackageDownloadManager
