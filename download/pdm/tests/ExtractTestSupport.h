#pragma once
// Helpers for the tests of the extraction while downloading: archives, their byte layout, folder
// snapshots and log lookups.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "download/pdm/tests/AssetTestSupport.h"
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

// Lines of the capture whose message begins with `prefix`; whether one equals `message`.
std::vector<pdmtest::PdmLine> Starting(const pdmtest::PdmLogCapture& log, const std::string& prefix);
bool Has(const pdmtest::PdmLogCapture& log, const std::string& message);

}  // namespace orvex::PackageDownloadManager::testing
