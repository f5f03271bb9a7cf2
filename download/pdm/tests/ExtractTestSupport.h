#pragma once
// Helpers for the tests of the extraction while downloading: archives, their byte layout, folder
// snapshots and a log target that keeps the package download manager's lines.
#include <cstdarg>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/LogTarget.h"
#include "testing/zip/ZipWriter.h"

namespace orvex::PackageDownloadManager::testing {

// Bytes that do not compress, the same for the same seed.
std::string RandomBytes(size_t size, uint64_t seed);
// Text that compresses well.
std::string Text(size_t size, uint64_t seed);

// Builds the archive in memory (through a temporary file in `folder`).
std::string BuildZip(const std::string& folder, const std::vector<lumaris::testing::ZipEntrySpec>& entries);

// Where an entry's bytes lie in the archive: from its local header to the end of its data.
struct EntryBytes {
    std::string name;
    uint64_t begin = 0;
    uint64_t end = 0;
    bool folder = false;
    bool link = false;
};

struct ArchiveLayout {
    std::vector<EntryBytes> entries;
    uint64_t centralDirOffset = 0;
};

// Reads a plain (non-ZIP64, uncommented) archive's central directory and local headers.
ArchiveLayout ReadLayout(const std::string& zip);

// Every file, folder and link below `folder`: relative path to a description of type, mode and
// content (or link target).
std::map<std::string, std::string> Snapshot(const std::string& folder);

// Regular files below `folder`, by relative path.
std::vector<std::string> RegularFiles(const std::string& folder);

struct LogLine {
    int32_t level;
    std::string function;
    std::string message;
};

// Keeps every line of the package download manager's logger while it lives.
class PdmLogCapture {
public:
    PdmLogCapture();
    ~PdmLogCapture();
    PdmLogCapture(const PdmLogCapture&) = delete;
    PdmLogCapture& operator=(const PdmLogCapture&) = delete;

    std::vector<LogLine> Lines() const;
    // Lines whose message begins with `prefix`.
    std::vector<LogLine> Starting(const std::string& prefix) const;
    bool Has(const std::string& message) const;

private:
    class Target : public oobe::LogTargetBase {
    public:
        explicit Target(PdmLogCapture& owner) : owner_(owner) {}
        bool OpenLogFile(int&) override { return false; }
        bool Initialize() override { return true; }
        bool Close() override { return true; }
        bool Log(int32_t level, const char* processKind, const char* mode, const char* module,
                 const char* className, const char* function, const char* tag, const char* format,
                 va_list* args, int64_t time, bool lockFlag) override;
        void WriteHeader(int32_t, const char*, const char*, const char*, const char*,
                         const oobe::LogHeaderInfo*, bool) override {}

    private:
        PdmLogCapture& owner_;
    };

    mutable std::mutex lock_;
    std::vector<LogLine> lines_;
    Target target_;
    oobe::Logger logger_;
};

}  // namespace orvex::PackageDownloadManager::testing
