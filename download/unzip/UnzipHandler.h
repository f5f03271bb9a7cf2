#pragma once
// Unpacks ZIP archives: stored and deflated entries, entries holding raw LZMA2 data (entry mode 1),
// folders, Unix modes, symbolic links, and the macOS metadata of "__MACOSX/" AppleDouble entries
// (kept as extended attributes; an entry's metadata passes through an anonymous file in memory that
// no one can name, at most 16 MiB, a larger one failing its entry). ZIP64 archives (over 4 GiB,
// entries over 4 GiB, more than 65,535 entries) are read through their ZIP64 fields. Deflated entries up to
// kWholeEntryLimit are inflated in one piece by libdeflate, larger ones streamed through zlib, with the same
// checks either way. Messages go through the foundation's log hook with the class tag "UnzipHandler".
//
// Guarantees against hostile archives: nothing is written outside the destination folder (entry
// names that are absolute or hold ".." are refused, and link entries must point inside the
// destination). The destination is reached once (HeldFolder: in the console user's home as that
// person) and every folder, file and link below it is made and opened through the held descriptor,
// one folder at a time, never through a link and never by its path again; a folder that is moved or
// made a link meanwhile does not redirect the run. A file at an entry's name is replaced only when it
// is a regular file with one link of the run's own user (opened without blocking, never followed);
// anything else there (another user's file, a hard link, a link, a FIFO) is left as it is and the
// entry fails. Only what the extraction made, or replaced as its own, is given a mode: a folder it
// found is never chmod'ed;
// modes lose setuid, setgid, sticky and group/world write bits; an entry whose data is damaged,
// truncated, fails its CRC or differs from its declared size fails and its partial file is removed;
// memory use does not depend on sizes the archive declares; the bytes written per opened archive are
// capped (setExtractionLimit) and an entry larger than the free space is refused before writing.
//
// A handler is used by one thread at a time.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "download/unzip/ZipLayout.h"

namespace lumaris::platform::homefiles {
class HeldFolder;
}

namespace orvex {

namespace unzip {
enum class EntryStatus;
}

enum UnzipPhase : int32_t {
    kUnzipPhaseEntryStart = 1,  // a file entry starts
    kUnzipPhaseData = 2,        // data was written
    kUnzipPhaseEntryDone = 3,   // an entry is done, a folder entry is met, or a link was made
};

enum UnzipCallbackResult : int32_t {
    kUnzipContinue = 0,
    kUnzipStop = 1,  // the entry, and with it the extraction, fails
    kUnzipSkip = 2,  // skip this entry (success); honoured at phase 1 and for folders
};

struct UnzipProgressInfo {
    int32_t phase = 0;
    uint64_t byteCount = 0;
    void* callbackArgument = nullptr;
    std::string entryName;
    std::string outputPath;
    bool isDirectory = false;
};

using UnzipProgressCallback = int32_t (*)(UnzipProgressInfo* info);

// The current entry, as the archive describes it.
struct UnzipFileInfo {
    std::string name;  // "\" turned into "/"; at most kMaxNameLength bytes
    std::string comment;
    uint32_t version = 0;
    uint32_t versionNeeded = 0;
    uint32_t flags = 0;
    uint32_t method = 0;
    uint32_t dosDate = 0;
    uint32_t crc = 0;
    uint64_t compressedSize = 0;
    uint64_t uncompressedSize = 0;
    uint32_t internalAttributes = 0;
    uint32_t unixMode = 0;  // external attributes >> 16
    uint64_t localHeaderOffset = 0;
    bool isDirectory = false;  // the name ends with "/"
};

class UnzipHandler {
public:
    static constexpr size_t kCentralBufferSize = 256 * 1024;
    static constexpr size_t kMaxNameLength = 1024;
    static constexpr uint64_t kDefaultExtractionLimit = 32ull << 30;
    // Deflated entries whose compressed and declared sizes are both at most this are inflated whole.
    static constexpr size_t kWholeEntryLimit = 32u << 20;

    // Opens the archive when a path is given. entryMode: 0 or -1 stored/deflated data as usual,
    // 1 every entry holds LZMA2 data, anything else writes empty files.
    explicit UnzipHandler(const std::string& zipPath = {}, int32_t entryMode = 0);
    virtual ~UnzipHandler();
    UnzipHandler(const UnzipHandler&) = delete;
    UnzipHandler& operator=(const UnzipHandler&) = delete;

    // Closes the open archive and opens the new one; the default destination becomes the path
    // without its file name's extension. The archive is read as the run's inputs are: its folder is
    // reached once as a HeldFolder (below the console user's home as that person, elsewhere through
    // no other user's link) and read as ReaderOf says (in a folder another user controls, as that
    // user); the file is taken only as a regular file with one link of that user's, never through a
    // link at its name.
    bool open(const std::string& zipPath);
    // The same for an open archive: reads through a duplicate of archiveFd (the caller keeps its
    // own); name is for messages and the default destination only.
    bool openDescriptor(int archiveFd, const std::string& name);
    void close();
    // close, open, extractEntries (empty destination: the default one), close.
    bool extractAll(const std::string& zipPath, const std::string& destination, bool flatten,
                    int32_t modeOverride);
    // The same for an open archive (see openDescriptor).
    bool extractAllFrom(int archiveFd, const std::string& name, const std::string& destination, bool flatten,
                        int32_t modeOverride);
    // The same into a destination the caller holds (opened as whom the caller chose).
    bool extractAllFrom(int archiveFd, const std::string& name,
                        const lumaris::platform::homefiles::HeldFolder& destination, bool flatten,
                        int32_t modeOverride);
    // Every entry in central-directory order, then the recorded symbolic links. The destination is
    // opened once (made when missing) and held for the whole walk.
    bool extractEntries(const std::string& destination, bool flatten, int32_t modeOverride);
    bool extractEntries(const lumaris::platform::homefiles::HeldFolder& destination, bool flatten,
                        int32_t modeOverride);
    // The current entry. Empty destination: the default one. modeOverride -1: the entry's own mode.
    // Symbolic links are only recorded (made by extractEntries or createSymlinks). The path form opens
    // the destination for this one call; a caller extracting several entries holds it and passes it.
    bool extractCurrentEntry(const std::string& destination, bool flatten, int32_t modeOverride,
                             bool useCentralBuffer);
    bool extractCurrentEntry(const lumaris::platform::homefiles::HeldFolder& destination, bool flatten,
                             int32_t modeOverride, bool useCentralBuffer);
    // First or next entry; with an extension, the first or next whose name's text after its last
    // "." equals it, compared without regard to case.
    bool goToFirstFile(const std::string& extension = {});
    bool goToNextFile(const std::string& extension = {});
    bool getCurrentFileInfo(UnzipFileInfo& info);
    bool getFilePos(uint64_t& positionInCentralDir, uint64_t& entryNumber);
    bool goToFilePos(uint64_t positionInCentralDir, uint64_t entryNumber);
    // The central directory's offset as the archive records it; 0 without an archive.
    uint64_t getCentralDirOffset() const;
    // A given callback replaces the current one; the argument is always taken.
    void setProgressCallback(UnzipProgressCallback callback, void* argument);
    // Makes every recorded link and keeps the records; false when one could not be made. A link in the
    // way that is the run's own (or its own regular file) gives way; anything else there stays.
    bool createSymlinks();
    // The same below the held destination the links were recorded for.
    bool createSymlinks(const lumaris::platform::homefiles::HeldFolder& destination);

    void setEntryMode(int32_t entryMode) { entryMode_ = entryMode; }
    int32_t getEntryMode() const { return entryMode_; }
    const std::string& getDefaultDestination() const { return defaultDestination_; }
    // Why the last entry (or link) could not be made below the destination: the system's error and
    // what it means there; or why the archive could not be opened ("it is not a readable zip
    // archive"). Empty when it was made, or failed otherwise (its name, its data).
    const std::string& getLastFailure() const { return lastFailure_; }
    // The bytes written into the file entries kept by the extractions since the archive was opened,
    // counted as they were written (a failed entry, removed again, adds nothing).
    uint64_t getWrittenBytes() const { return written_; }
    // Cap on the bytes written for one opened archive.
    void setExtractionLimit(uint64_t bytes) { extractionLimit_ = bytes; }
    // Deflated entries up to this size (at most kWholeEntryLimit) are inflated whole; 0 streams all.
    void setWholeEntryLimit(size_t bytes) {
        wholeEntryLimit_ = bytes < kWholeEntryLimit ? bytes : kWholeEntryLimit;
    }
    // Pause between attempts to create a folder or open a file (100 ms). A refusal (another user's
    // entry, a link, a FIFO, a folder where a file goes) and an error no attempt changes (a name too
    // long, a read-only file system) are final at once.
    void setRetryInterval(std::chrono::milliseconds interval) { retryInterval_ = interval; }

    struct PendingLink {
        std::string target;
        std::string entryName;
        int32_t mode = 0;
        std::string destination;              // the held destination's path, for messages
        std::vector<std::string> components;  // below the destination
    };

private:
    struct Entry;
    struct Output;
    struct Buffers;

    bool openOpened(const std::string& name);  // checks and reads archiveFd_
    bool readCurrent(UnzipFileInfo& info, unzip::ZipCentralRecord* record);
    bool readRecord(uint64_t offset, size_t maxNameLength, unzip::ZipCentralRecord& record) const;
    bool moveTo(uint64_t offset, uint64_t index);
    bool openEntryData(const Entry& entry, unzip::ZipEntryData& data);
    bool entryFailed(const Entry& entry, unzip::EntryStatus status, uint64_t produced);
    bool extractLink(const Entry& entry);
    bool extractAppleDouble(Entry& entry);
    bool extractFile(Entry& entry, Output& output);
    bool writeEntryData(Entry& entry, Output& output);
    bool writePlainData(Entry& entry, Output& output, uint8_t* buffer, size_t piece);
    bool writeWholeEntry(Entry& entry, Output& output, size_t piece, bool& done);
    bool writeLzma2Data(Entry& entry, Output& output, uint8_t* buffer, size_t piece);
    bool writePiece(Entry& entry, Output& output, const uint8_t* data, size_t length);
    bool reserve(const Entry& entry, int folderFd, const std::string& leaf, uint64_t size);
    bool makeLink(const lumaris::platform::homefiles::HeldFolder& destination, const std::string& linkPath,
                  const PendingLink& link);
    // The folder components[0, count) below base, each reached (made when missing: lastMode for the
    // last, 0755 for the others) and held in turn; not ok() with errno on failure. created tells
    // whether the last was made here.
    lumaris::platform::homefiles::HeldFolder openFolderBeneath(const lumaris::platform::homefiles::HeldFolder& base,
                                                               const std::vector<std::string>& components,
                                                               size_t count, mode_t lastMode = 0755,
                                                               bool* created = nullptr);
    // Whether the open folder is one this handler made.
    bool madeHere(int folderFd) const;
    int32_t report(int32_t phase, uint64_t bytes, const std::string& name, const std::string& path,
                   bool folder);
    bool matchesExtension(const std::string& extension);
    void failed(std::string reason) { lastFailure_ = std::move(reason); }

    int archiveFd_ = -1;
    bool opened_ = false;
    unzip::ZipEndRecord end_;
    uint64_t currentRecord_ = 0;      // offset of the current central directory record
    uint64_t currentRecordSize_ = 0;  // 0 when it could not be read
    uint64_t currentIndex_ = 0;
    UnzipProgressInfo progress_;
    UnzipProgressCallback callback_;
    std::string defaultDestination_;
    std::unique_ptr<uint8_t[]> centralBuffer_;
    std::unique_ptr<Buffers> buffers_;
    int32_t entryMode_ = 0;
    std::map<std::string, PendingLink> links_;
    std::set<std::pair<uint64_t, uint64_t>> madeFolders_;  // device and inode of the folders made
    uint64_t extractionLimit_ = kDefaultExtractionLimit;
    uint64_t extracted_ = 0;
    uint64_t written_ = 0;
    size_t wholeEntryLimit_ = kWholeEntryLimit;
    std::chrono::milliseconds retryInterval_{100};
    std::string lastFailure_;
};

}  // namespace orvex
