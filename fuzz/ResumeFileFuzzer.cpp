// Feeds arbitrary bytes to the resume-file reader. A file that reads as valid must read the same
// after being written out again from what was read.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include "download/engine/ResumeFileFormat.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);

    std::map<std::string, std::string> headers;
    gde::parseHeaderBlock(gde::headerBlockText(bytes), headers);
    for (uint64_t slot = 0; gde::resumeSlotOffset(slot) < bytes.size() && slot < 64; ++slot) {
        uint64_t value = 0;
        const uint64_t offset = gde::resumeSlotOffset(slot);
        gde::parseResumeSlot(bytes.data() + offset, bytes.size() - offset, slot, value);
    }

    gde::ResumeImage image;
    std::string reason;
    if (!gde::readResumeImage(bytes, image, reason)) return 0;

    // Write it out again as the engine would and read it back.
    std::string copy = std::string(gde::kResumeSignature) + "\n";
    const uint64_t lastSlot = image.slots.size() - 1;
    copy.resize(gde::resumeHeaderOffset(lastSlot), '\0');
    for (uint64_t slot = 0; slot <= lastSlot; ++slot)
        copy.replace(gde::resumeSlotOffset(slot), gde::kResumeSlotLength,
                     gde::formatResumeSlot(image.slots[slot]));
    copy += gde::buildHeaderBlock(image.headers);

    gde::ResumeImage again;
    if (!gde::readResumeImage(copy, again, reason)) std::abort();
    if (again.slots != image.slots || again.headers != image.headers) std::abort();
    return 0;
}
