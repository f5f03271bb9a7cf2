#pragma once
// Storage telemetry of single storage calls (access creation, keychain calls). A failure records one
// storage event (type -1, the operation's name as description); a success only counts one for the
// sub-type.
#include <cstdint>
#include <string>

#include "signin/telemetry/ZolStorageEvents.h"

namespace orvex::zol::internal {

// Operation 1 (create) gives sub-type 409 with status 503; 2 GET, 3 SAVE, 4 DELETE_KEY and
// 5 COPY_DOMAIN give 400 with 239, 240, 241, 239; 6 gives 408 with 503; any other 400 with 503.
void SubmitZolStorageIngestEventForError(int32_t operation, const std::string& osErrorText, bool failed,
                                         const ZolStorageEventDetails& details, bool special);
// The caller's sub-type; the status from the operation (2 and 5: 239, 3: 240, 4: 241, else 503).
void SubmitZolStorageIngestEventForRead(int32_t operation, const std::string& osErrorText, int32_t subType,
                                        bool failed, const ZolStorageEventDetails& details, bool special);

// Successes counted for the sub-type by the two calls above.
uint64_t CountedStorageCallSuccesses(int32_t subType);
void ClearCountedStorageCallSuccesses();

}  // namespace orvex::zol::internal
