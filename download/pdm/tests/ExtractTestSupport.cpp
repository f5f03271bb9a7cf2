/*
 * Makes repeatable archive content, packs it, and reads the packed bytes back to find where each
 * entry lies; further helpers describe a folder on disk and search a log capture. The string from
 * BuildZip is in the form ReadLayout parses, and both throw std::runtime_error when the archive
 * cannot be written or its records are not where they are expected.
 */
#include "download/pdm/tests/ExtractTestSupport.h"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <stdexcept>

#include "testing/support/TempDir.h"

namespace orvex::PackageDownloadManager::testing {
namespace {

// Reads the low byte first: 0x34 0x12 gives 0x1234. The cast to uint8_t keeps a byte of 0x80 or
// more from being sign-extended.
uint16_t Le16(const std::string& s, uint64_t at) {
    if (at + 2 > s.size()) throw std::runtime_error("archive layout: read beyond the end");
    return static_cast<uint16_t>(static_cast<uint8_t>(s[at]) | (static_cast<uint8_t>(s[at + 1]) << 8));
}

uint32_t Le32(const std::string& s, uint64_t at) {
    return static_cast<uint32_t>(Le16(s, at)) | (static_cast<uint32_t>(Le16(s, at + 2)) << 16);
}

}  // namespace

std::string RandomBytes(size_t size, uint64_t seed) {
    std::mt19937_64 generator(seed);
    std::string out(size, '\0');
    // Each generated number supplies eight bytes, low byte first; for size 10 the second number
    // supplies just two.
    for (size_t i = 0; i < size; i += 8) {
        uint64_t value = generator();
        for (size_t j = 0; j < 8 && i + j < size; ++j)
            out[i + j] = static_cast<char>((value >> (8 * j)) & 0xFF);
    }
    return out;
}

std::string Text(size_t size, uint64_t seed) {
    std::string out;
    // A line takes at most 55 bytes, with both numbers at 20 digits, so the spare 64 hold the
    // overshoot that resize cuts off.
    out.reserve(size + 64);
    for (uint64_t line = 0; out.size() < size; ++line)
        out += "line " + std::to_string(line) + " of text " + std::to_string(seed) + "\n";
    out.resize(size);
    return out;
}

std::string BuildZip(const std::string& folder, const std::vector<lumaris::testing::ZipEntrySpec>& entries) {
    const std::string path = folder + "/build.zip";
    if (!lumaris::testing::WriteZip(path, entries)) throw std::runtime_error("cannot write the test archive");
    std::string bytes = lumaris::testing::ReadFile(path);
    std::filesystem::remove(path);
    return bytes;
}

ArchiveLayout ReadLayout(const std::string& zip) {
    const size_t end = zip.rfind(std::string("PK\x05\x06", 4));
    if (end == std::string::npos) throw std::runtime_error("archive layout: no end record");
    ArchiveLayout layout;
    const uint16_t count = Le16(zip, end + 10);
    layout.centralDirOffset = Le32(zip, end + 16);
    uint64_t at = layout.centralDirOffset;
    for (uint16_t i = 0; i < count; ++i) {
        if (Le32(zip, at) != 0x02014b50) throw std::runtime_error("archive layout: bad central record");
        const uint32_t compressed = Le32(zip, at + 20);
        const uint16_t nameLength = Le16(zip, at + 28);
        const uint16_t extraLength = Le16(zip, at + 30);
        const uint16_t commentLength = Le16(zip, at + 32);
        const uint32_t external = Le32(zip, at + 38);
        const uint32_t local = Le32(zip, at + 42);
        EntryBytes entry;
        entry.name = zip.substr(at + 46, nameLength);
        entry.begin = local;
        // Name and extra lengths come from the local header, as its extra field may differ from
        // the central one. With local 0, a 5-byte name, no extra field and 100 compressed bytes,
        // the end is 30 + 5 + 0 + 100 = 135.
        entry.end = local + 30 + Le16(zip, local + 26) + Le16(zip, local + 28) + compressed;
        entry.folder = !entry.name.empty() && entry.name.back() == '/';
        // The upper 16 bits hold the Unix mode: 0xA1FF0000 gives 0120777, whose type bits mark a
        // link.
        entry.link = ((external >> 16) & S_IFMT) == S_IFLNK;
        layout.entries.push_back(entry);
        at += 46 + nameLength + extraLength + commentLength;
    }
    return layout;
}

std::map<std::string, std::string> Snapshot(const std::string& folder) {
    namespace fs = std::filesystem;
    std::map<std::string, std::string> out;
    if (!fs::exists(folder)) return out;
    for (const auto& item : fs::recursive_directory_iterator(folder)) {
        const std::string path = item.path().string();
        const std::string relative = fs::relative(item.path(), folder).string();
        struct stat st {};
        // lstat describes a link itself, not its target; an entry that vanished since the listing
        // is skipped.
        if (lstat(path.c_str(), &st) != 0) continue;
        char mode[16];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        if (S_ISDIR(st.st_mode)) {
            out[relative] = std::string("folder ") + mode;
        } else if (S_ISLNK(st.st_mode)) {
            out[relative] = "link to " + fs::read_symlink(item.path()).string();
        } else if (S_ISREG(st.st_mode)) {
            // std::hash is only sure to agree within one run of the program, so compare snapshots
            // taken in the same run.
            const std::string content = lumaris::testing::ReadFile(path);
            out[relative] = std::string("file ") + mode + " size " + std::to_string(content.size()) +
                            " hash " + std::to_string(std::hash<std::string>{}(content));
        } else {
            out[relative] = "other";
        }
    }
    return out;
}

std::vector<std::string> RegularFiles(const std::string& folder) {
    namespace fs = std::filesystem;
    std::vector<std::string> out;
    std::error_code error;
    // An error ends the walk with the files found so far, and a missing folder gives an empty
    // list. The link test is needed because is_regular_file follows links.
    for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        if (it->is_regular_file(error) && !it->is_symlink(error))
            out.push_back(fs::relative(it->path(), folder).string());
    }
    return out;
}

std::vector<pdmtest::PdmLine> Starting(const pdmtest::PdmLogCapture& log, const std::string& prefix) {
    std::vector<pdmtest::PdmLine> out;
    // Searching backwards from position 0 can match only at the start of the message.
    for (const pdmtest::PdmLine& line : log.Lines())
        if (line.message.rfind(prefix, 0) == 0) out.push_back(line);
    return out;
}

bool Has(const pdmtest::PdmLogCapture& log, const std::string& message) {
    return !log.WithText(message).empty();
}

}  // namespace orvex::PackageDownloadManager::testing
