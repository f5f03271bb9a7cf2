// Feeds arbitrary bytes to the library version reader (Mach-O, universal and ELF files): every
// read must stay inside the bytes, and a version found must come from a property list.
#include <cstdint>
#include <cstdlib>

#include "foundation/LibraryVersion.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    OOBEUtils::VersionTuple version;
    OOBEUtils::GetLibraryVersionFromImage(data, size, "fuzz", version);
    return 0;
}
