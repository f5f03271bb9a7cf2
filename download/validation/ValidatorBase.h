#pragma once
// Segment validation of a downloaded asset against a validation-information document: an XML
// document that lists the digest of every fixed-size segment of the asset.
//
// A validator is filled once (initialize / initializeFromString / initializeFromFile, or
// createSignatureFile) on one thread; afterwards its checks only read it, so several threads may
// check segments of the same validator at the same time. Nothing throws; every failed check answers
// false and logs its reason at level 50 with the class tag "Validator".
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace oobe {
class Logger;
}

namespace orvex {

class ValidatorBase {
public:
    ValidatorBase() = default;
    virtual ~ValidatorBase() = default;
    ValidatorBase(const ValidatorBase&) = delete;
    ValidatorBase& operator=(const ValidatorBase&) = delete;

    // Digests the data file in segments of segmentSize and writes the document to outputPath.
    virtual bool createSignatureFile(const std::string& dataPath, const std::string& outputPath,
                                     uint32_t segmentSize);
    virtual bool initializeFromString(const std::string& document);
    // Reads the whole document file, then as initialize.
    virtual bool initializeFromFile(const std::string& path);
    // The digest of the bytes equals the stored digest of segment `index` (from 0), compared exactly.
    virtual bool isSegmentValid(const uint8_t* bytes, uint32_t length, uint32_t index) const;
    // The size equals the expected size of segment `index`: the last-segment size for the last
    // declared segment, the segment size for every other.
    virtual bool isSegmentSizeValid(uint64_t size, uint32_t index) const;
    // The digest as lower-case hexadecimal text; out is set only on success.
    virtual bool getSignatureStringOfData(const uint8_t* bytes, uint32_t length, std::string& out) const = 0;
    // last segment size + (declared segments - 1) x segment size; 0 when no segment is declared.
    // A document whose segment numbers are not exactly 1 to the declared count fails initialize.
    virtual uint64_t getAssetSize() const;
    virtual uint32_t getSegmentSize() const { return segmentSize_; }
    virtual uint32_t getSegmentCount() const { return segmentCount_; }
    // The file has the asset size and every segment of it matches.
    virtual bool isAssetValid(const std::string& path) const;
    // The same for the regular file open at fd, read from its start (the offset moves).
    bool isOpenAssetValid(int fd) const;
    // Parses and checks the document; values read before a failing check stay set.
    virtual bool initialize(const std::string& document);
    // The raw digest of the bytes.
    virtual bool getSignatureOfData(const uint8_t* bytes, uint32_t length,
                                    std::vector<uint8_t>& digest) const = 0;
    // Two lower-case hexadecimal digits per byte and a NUL into buffer; false when the capacity is
    // below 2 x length + 1.
    virtual bool getHashValueInHex(const uint8_t* bytes, uint32_t length, char* buffer,
                                   uint32_t capacity) const;
    // Writes the document for the current values (temporary file, then rename).
    virtual bool writeValidationInfo(const std::string& path) const;

    uint32_t getLastSegmentSize() const { return lastSegmentSize_; }
    uint32_t getAlgorithmCode() const { return algorithmCode_; }
    const std::string& getAlgorithmName() const { return algorithmName_; }
    // Messages go through this logger when set, else through the foundation's log hook.
    void setLogger(oobe::Logger* logger) { logger_ = logger; }

protected:
    ValidatorBase(uint32_t algorithmCode, const char* algorithmName)
        : algorithmCode_(algorithmCode), algorithmName_(algorithmName) {}

    void logError(const char* format, ...) const __attribute__((format(printf, 2, 3)));

private:
    uint32_t segmentSize_ = 0;
    uint32_t lastSegmentSize_ = 0;
    uint32_t segmentCount_ = 0;
    uint32_t algorithmCode_ = 0;
    std::map<uint32_t, std::string> segments_;
    std::string algorithmName_;
    oobe::Logger* logger_ = nullptr;
};

}  // namespace orvex
