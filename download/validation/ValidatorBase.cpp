/*
 * Checks a data file against an XML document of segment digests, and writes such documents.
 * initialize fills the segment sizes, the count and the digest map, which the checks then read, so
 * it has to succeed first. isAssetValid opens a path and hands the descriptor to isOpenAssetValid,
 * which compares the total size, then cuts the file into segments and passes each to
 * isSegmentValid. createSignatureFile goes the other way: it fills the same fields from data and
 * saves them through writeValidationInfo. The digest text comes from getSignatureStringOfData,
 * which the derived validators override.
 */
#include "download/validation/ValidatorBase.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <new>
#include <sstream>

#include "foundation/FileUtils.h"
#include "foundation/FoundationLog.h"
#include "foundation/StringUtils.h"
#include "foundation/XmlDocument.h"
#include "platform/homefiles/FileAtPath.h"
#include "platform/homefiles/HomeFiles.h"

namespace orvex {
namespace {

constexpr int32_t kLevelError = 50;

// Leading decimal number (blanks and a sign allowed), stored as unsigned 32-bit.
uint32_t ParseNumber(const std::string& text) {
    return static_cast<uint32_t>(OOBEUtils::StringToInt(text));
}

// The concatenated text of the node and its descendants.
std::string StringValue(pugi::xml_node node) {
    // Text and CDATA nodes end the recursion. A comment node has no children and so adds nothing.
    if (node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata) return node.value();
    std::string text;
    for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling())
        text += StringValue(child);
    return text;
}

// False means the element is missing, and out is then untouched. An element that is present but
// empty gives true and an empty text.
bool SelectText(const XmlDocument& doc, const char* xpath, std::string& out) {
    XmlDocument::Node node = doc.SelectNodeImpl(xpath);
    if (!node) return false;
    out = StringValue(node);
    return true;
}

// Closes the descriptor when the scope ends.
struct FileCloser {
    // Null when no stream could be made. Otherwise fclose also closes the descriptor beneath,
    // which must not be closed again by hand.
    FILE* file;
    ~FileCloser() {
        if (file != nullptr) fclose(file);
    }
};

// Bytes for one segment, but never more than the file holds (a document may declare a segment
// size far beyond the data).
std::unique_ptr<uint8_t[]> AllocateChunk(FILE* file, uint32_t segmentSize, size_t& capacity) {
    struct stat st {};
    uint64_t size = segmentSize;
    // If fstat fails, the segment size alone decides. A declared segment of 1000000 bytes over a
    // 10-byte file gives a capacity of 10.
    if (fstat(fileno(file), &st) == 0 && st.st_size >= 0) size = std::min<uint64_t>(size, st.st_size);
    // At least one byte, so that an empty file still gets a read that can report its end.
    capacity = static_cast<size_t>(std::max<uint64_t>(size, 1));
    return std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[capacity]);
}

// Reads up to `want` bytes, retrying short reads; returns the count read.
size_t ReadChunk(FILE* file, uint8_t* buffer, size_t want) {
    size_t done = 0;
    while (done < want) {
        size_t n = fread(buffer + done, 1, want - done, file);
        // Zero means the end of the file or an error; callers tell them apart with ferror.
        if (n == 0) break;
        done += n;
    }
    return done;
}

}  // namespace

void ValidatorBase::logError(const char* format, ...) const {
    char text[4096];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // The finished text goes in as an argument, so a percent sign in a path or digest is not taken
    // as a format. Text beyond 4095 characters was cut above.
    OOBEUtils::Report(logger_, kLevelError, "Validator", "%s", text);
}

bool ValidatorBase::initializeFromString(const std::string& document) {
    return initialize(document);
}

bool ValidatorBase::initializeFromFile(const std::string& path) {
    std::string text;
    if (!lumaris::platform::homefiles::ReadFileAtPath(path, XmlDocument::kMaxFileBytes, text)) return false;
    return initialize(text);
}

// Fields are stored as they are read, so after a failure some may already hold the new document's
// values. The result has to be checked before the object is used.
bool ValidatorBase::initialize(const std::string& document) {
    XmlDocument doc;
    doc.Create();
    if (!doc.LoadString(document)) {
        logError("Signature file could not be initialized");
        return false;
    }

    std::string text;
    if (!SelectText(doc, "//validationInfo/segmentSize", text)) {
        logError("Segment size not specified");
        return false;
    }
    segmentSize_ = ParseNumber(text);
    if (segmentSize_ == 0) {
        logError("Invalid segment size (%s) specified", text.c_str());
        return false;
    }

    if (!SelectText(doc, "//validationInfo/lastSegmentSize", text)) {
        logError("Last segment size not specified");
        return false;
    }
    lastSegmentSize_ = ParseNumber(text);
    if (lastSegmentSize_ == 0) {
        logError("Invalid Last segment size (%s) specified", text.c_str());
        return false;
    }
    // Equal sizes are allowed: with segments of 4, a file of 8 bytes ends in a full segment of 4,
    // and one of 10 bytes in a segment of 2.
    if (lastSegmentSize_ > segmentSize_) {
        logError("Last segment size is more than segment size");
        return false;
    }

    if (!SelectText(doc, "//validationInfo/segmentCount", text)) {
        logError("Segment count not specified");
        return false;
    }
    segmentCount_ = ParseNumber(text);
    if (segmentCount_ == 0) {
        logError("Segment count is invalid");
        return false;
    }

    uint32_t count = 0;
    XmlDocument::NodeVector nodes = doc.SelectNodeList("//validationInfo/segments/segment", &count);
    if (count == 0 || count != segmentCount_) {
        logError("Segment count mismatch in the validation information");
        return false;
    }
    // Every segment from 1 to the count exactly once: the asset size and the segment checks rely
    // on a complete map.
    for (const XmlDocument::Node& node : nodes) {
        // A missing attribute leaves this empty, and it then goes through the same range check as
        // a written number.
        std::string text;
        if (node) {
            XmlDocument::TextMap attributes = XmlDocument::GetAttributes(node);
            auto found = attributes.find("segmentNumber");
            if (found != attributes.end()) text = found->second;
        }
        const uint32_t number = ParseNumber(text);
        if (number == 0 || number > segmentCount_) {
            logError("Invalid segment number (%s) in the validation information", text.c_str());
            segments_.clear();
            return false;
        }
        std::string digest;
        doc.FirstChildToString(node, digest);
        // Numbers are 1-based in the document and 0-based in the map. As there are exactly
        // segmentCount_ nodes, each in range and none repeated, no number can be missing.
        if (!segments_.emplace(number - 1, digest).second) {
            logError("Segment number %lu appears more than once in the validation information",
                     static_cast<unsigned long>(number));
            // Drops the entries gathered so far, so that no partial map is left for the segment
            // checks.
            segments_.clear();
            return false;
        }
    }
    return true;
}

bool ValidatorBase::isSegmentSizeValid(uint64_t size, uint32_t index) const {
    // index is 0-based. With 3 segments of 4 and a last one of 2, indexes 0 and 1 expect 4 and
    // index 2 expects 2. The test for zero keeps the subtraction from wrapping.
    const uint32_t expected =
        (segmentCount_ != 0 && index == segmentCount_ - 1) ? lastSegmentSize_ : segmentSize_;
    if (size == expected) return true;
    logError("Downloaded Size=%lu of segmentID=%lu does match Validator Size=%lu",
             static_cast<unsigned long>(size), static_cast<unsigned long>(index),
             static_cast<unsigned long>(expected));
    return false;
}

bool ValidatorBase::isSegmentValid(const uint8_t* bytes, uint32_t length, uint32_t index) const {
    auto stored = segments_.find(index);
    if (stored == segments_.end()) {
        logError("SegmentID %lu is not present in validationXML MAP structure",
                 static_cast<unsigned long>(index));
        return false;
    }
    std::string computed;
    if (!getSignatureStringOfData(bytes, length, computed)) {
        logError("Failed to calculate the DataSignature of the downloaded data segment (segmentID=%lu)",
                 static_cast<unsigned long>(index));
        return false;
    }
    // An exact text comparison: the document must hold the same lower-case digits that
    // getHashValueInHex produces.
    if (computed == stored->second) return true;
    logError(
        "Signature MISMATCH of segmentID %lu Download Data Signature = %s and Signature from ValidationXML = "
        "%s",
        static_cast<unsigned long>(index), computed.c_str(), stored->second.c_str());
    return false;
}

uint64_t ValidatorBase::getAssetSize() const {
    if (segmentCount_ == 0) return 0;
    // Widened to 64 bits before multiplying, since the product can pass 32 bits. With 3 segments
    // of 4 and a last one of 2 it is 2 + 2 * 4 = 10.
    return static_cast<uint64_t>(lastSegmentSize_) +
           static_cast<uint64_t>(segmentCount_ - 1) * static_cast<uint64_t>(segmentSize_);
}

bool ValidatorBase::isAssetValid(const std::string& path) const {
    std::string why;
    const int fd = lumaris::platform::homefiles::OpenFileAtPath(path, &why);
    if (fd < 0) {
        // A missing file is a plain false without a log line. errno is read before any other call
        // can change it.
        if (errno != ENOENT)
            logError("Data file could not be opened at path %s: %s", path.c_str(), why.c_str());
        return false;
    }
    const bool valid = isOpenAssetValid(fd);
    ::close(fd);
    return valid;
}

bool ValidatorBase::isOpenAssetValid(int fd) const {
    if (segmentSize_ == 0) return false;
    struct stat st {};
    // The size is compared before any hashing, so a file of the wrong length is refused without
    // being read.
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<uint64_t>(st.st_size) != getAssetSize())
        return false;
    // fclose will close this duplicate, and the caller keeps its own descriptor open. Both share
    // one file offset, so the caller's position moves too.
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    // The shared offset may stand anywhere when the descriptor arrives, and segment 0 must begin
    // at byte 0.
    FileCloser data{own < 0 || ::lseek(own, 0, SEEK_SET) != 0 ? nullptr : fdopen(own, "rb")};
    if (data.file == nullptr) {
        // Without a stream FileCloser has nothing to close, so the duplicate is closed here.
        if (own >= 0) ::close(own);
        logError("Data file could not be read");
        return false;
    }
    size_t capacity = 0;
    std::unique_ptr<uint8_t[]> chunk = AllocateChunk(data.file, segmentSize_, capacity);
    if (!chunk) return false;
    // Never above the segment size, which keeps each read on a segment boundary. It is smaller
    // only when the whole file is shorter than one segment.
    const size_t want = std::min<size_t>(capacity, segmentSize_);
    for (uint32_t index = 0;; ++index) {
        const size_t got = ReadChunk(data.file, chunk.get(), want);
        if (got == 0) break;
        // If the file grows during the loop, an index past the last segment is not in the map and
        // fails here.
        if (!isSegmentValid(chunk.get(), static_cast<uint32_t>(got), index)) return false;
        if (got < want) break;
    }
    // A read error ends the loop just as the end of the file does, and must not pass as valid.
    return ferror(data.file) == 0;
}

bool ValidatorBase::createSignatureFile(const std::string& dataPath, const std::string& outputPath,
                                        uint32_t segmentSize) {
    std::string why;
    const int fd = lumaris::platform::homefiles::OpenFileAtPath(dataPath, &why);
    FileCloser data{fd < 0 ? nullptr : fdopen(fd, "rb")};
    if (data.file == nullptr) {
        if (fd >= 0) ::close(fd);
        // The reason stays empty when the file opened but no stream could be made from it, hence
        // the fallback text.
        logError("Data file could not be opened at path %s: %s", dataPath.c_str(),
                 why.empty() ? "not readable" : why.c_str());
        return false;
    }
    if (segmentSize == 0) return false;
    segmentSize_ = segmentSize;

    size_t capacity = 0;
    std::unique_ptr<uint8_t[]> chunk = AllocateChunk(data.file, segmentSize, capacity);
    if (!chunk) return false;
    const size_t want = std::min<size_t>(capacity, segmentSize);
    bool ok = true;
    for (uint32_t index = 0;; ++index) {
        const size_t got = ReadChunk(data.file, chunk.get(), want);
        if (got == 0) break;
        // Overwritten in every round, so the final segment's size remains: 10 bytes in segments of
        // 4 leave 2, with a count of 3.
        lastSegmentSize_ = static_cast<uint32_t>(got);
        std::string digest;
        if (!getSignatureStringOfData(chunk.get(), static_cast<uint32_t>(got), digest)) {
            ok = false;
            break;
        }
        segments_[index] = digest;
        if (got < want) break;
    }
    if (ferror(data.file) != 0) ok = false;
    segmentCount_ = static_cast<uint32_t>(segments_.size());
    // After a digest or read error nothing is written to the output path.
    return ok && writeValidationInfo(outputPath);
}

bool ValidatorBase::getHashValueInHex(const uint8_t* bytes, uint32_t length, char* buffer,
                                      uint32_t capacity) const {
    static const char kDigits[] = "0123456789abcdef";
    // Two digits a byte and the terminating null, counted in 64 bits: in 32 bits a length of
    // 2147483648 would wrap to a need of 1. Null bytes are accepted only with length 0.
    if (buffer == nullptr || (bytes == nullptr && length != 0) ||
        static_cast<uint64_t>(capacity) < 2 * static_cast<uint64_t>(length) + 1) {
        logError("Failed in getHashValueInHex  while calculating buffer requirement");
        return false;
    }
    for (uint32_t i = 0; i < length; ++i) {
        // The high half comes first: the byte 0xA7 becomes "a7".
        buffer[2 * i] = kDigits[bytes[i] >> 4];
        buffer[2 * i + 1] = kDigits[bytes[i] & 0x0F];
    }
    buffer[2 * static_cast<size_t>(length)] = '\0';
    return true;
}

// Writes the element names that initialize looks up, so the two must change together. The version
// and algorithm elements are written but not read there.
bool ValidatorBase::writeValidationInfo(const std::string& path) const {
    XmlDocument doc;
    doc.Create();
    XmlDocument::Node root;
    if (!doc.LoadString("<validationInfo/>") || !doc.GetRootElement(root)) return false;
    auto number = [](uint64_t value) { return std::to_string(value); };
    bool ok = XmlDocument::AppendTextElement("segmentSize", number(segmentSize_), root) &&
              XmlDocument::AppendTextElement("version", "1.0", root) &&
              XmlDocument::AppendTextElement("algorithm", algorithmName_, root) &&
              XmlDocument::AppendTextElement("segmentCount", number(segments_.size()), root) &&
              XmlDocument::AppendTextElement("lastSegmentSize", number(lastSegmentSize_), root);
    if (!ok) return false;
    XmlDocument::Node segments = root.append_child("segments");
    if (!segments) return false;
    for (const auto& [index, digest] : segments_) {
        XmlDocument::Node segment;
        // The map's 0-based index goes back to the document's 1-based number, so index 0 is
        // written as segment 1.
        if (!XmlDocument::AppendTextElement("segment", digest, segments, &segment) ||
            !XmlDocument::SetAttribute(segment, "segmentNumber", number(static_cast<uint64_t>(index) + 1)))
            return false;
    }
    return doc.SaveFile(path);
}

}  // namespace orvex
