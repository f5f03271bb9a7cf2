// Feeds arbitrary text to the validation-information parser. A document that parses gives a
// consistent validator; the document written back from it parses to the same asset size.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "download/validation/MD5Validator.h"
#include "download/validation/SHA256Validator.h"
#include "download/validation/ValidatorFactory.h"

namespace fs = std::filesystem;

namespace {

std::string gFolder;

// Runs at exit, where a throw would end the process, so errors go to ec and are dropped.
void RemoveFolder() {
    std::error_code ec;
    if (!gFolder.empty()) fs::remove_all(gFolder, ec);
}

// Makes the folder on the first call and reuses it for later inputs. mkdtemp replaces the X's in
// place, so the pattern must be a writable string, and the exit handler is registered just once.
const std::string& Folder() {
    if (gFolder.empty()) {
        std::string pattern = (fs::temp_directory_path() / "validation-fuzz-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) std::abort();
        gFolder = pattern;
        std::atexit(&RemoveFolder);
    }
    return gFolder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    orvex::ValidatorFactory factory;
    std::unique_ptr<orvex::ValidatorBase> validator = factory.createFromString(text);
    orvex::SHA256Validator sha;
    const bool parsed = sha.initialize(text);
    // The factory may refuse text that the SHA-256 reader accepts. That text is then parsed a
    // second time into an owned validator, which must succeed as the first did.
    if (!validator) {
        if (!parsed) return 0;
        validator = std::make_unique<orvex::SHA256Validator>();
        if (!validator->initialize(text)) std::abort();
    }
    if (validator->getSegmentSize() == 0 || validator->getSegmentCount() == 0) std::abort();
    if (validator->getLastSegmentSize() > validator->getSegmentSize()) std::abort();
    // Indexes 0 to 3 may lie past the last segment. The answers are ignored, since only a crash
    // matters here.
    for (uint32_t index = 0; index < 4; ++index) {
        validator->isSegmentSizeValid(index, index);
        validator->isSegmentValid(data, static_cast<uint32_t>(size), index);
    }
    const uint64_t assetSize = validator->getAssetSize();
    const std::string path = Folder() + "/written.xml";
    // A zero asset size or a failed write skips the round trip without counting as a failure.
    if (assetSize != 0 && validator->writeValidationInfo(path)) {
        std::unique_ptr<orvex::ValidatorBase> back = factory.createFromPath(path);
        if (!back || back->getAssetSize() != assetSize) std::abort();
    }
    return 0;
}
