/*
 * Translates the operating system's status numbers into SecureStorageStatus through a table,
 * logging each one except 0 and -25300.
 */
#include <initializer_list>

#include "signin/storage/DataStorage.h"
#include "signin/storage/StorageLog.h"

namespace orvex::zol::internal {
namespace {

struct Row {
    // Only a view of an array, which here lives as long as the static table; a list kept from a
    // passing expression would dangle.
    std::initializer_list<int64_t> statuses;
    SecureStorageStatus result;
    const char* message;
};

// Each message must take a string and then an int, matching the arguments of the log call.
const Row kRows[] = {
    {{-25306, -25303}, STORAGE_ERROR_DATA_NOT_FOUND, "%s: Error data not found in data storage, error returned : %d"},
    {{-25320, -25309, -25293, -25292, -128, -61, -67726},
     STORAGE_ERROR_ACCESS_DENIED,
     "%s: Error access denied in data storage, error returned : %d"},
    {{-50, -909, -67767, -67766, -67765, -67764},
     STORAGE_ERROR_INVALID_PARAM,
     "%s: Error invalid parameter in data storage, error returned : %d"},
    {{-25311, -108, -34, -67735, -67672, -67597, -67596},
     STORAGE_ERROR_INSUFFICIENT_MEMORY,
     "%s: Error insufficient memory in data storage, error returned : %d"},
    {{-25312, -25302, -25301},
     STORAGE_ERROR_INSUFFICIENT_STORAGE,
     "%s: Error insufficient storage in data storage, error returned : %d"},
    {{-25317, -25316}, STORAGE_ERROR_DATA_RETRIEVAL, "%s: Error data retrieval in data storage, error returned : %d"},
    {{-67594}, STORAGE_ERROR_DATA_CONVERSION, "%s: Error data conversion in data storage, error returned : %d"},
};

}  // namespace

SecureStorageStatus DataStorage::MapOSErrorToSecureStorageError(int64_t osStatus) {
    if (osStatus == 0) return STORAGE_SUCCESS;
    // Answers the same as the first row, but without a log line.
    if (osStatus == -25300) return STORAGE_ERROR_DATA_NOT_FOUND;
    const char* message = "%s: Error occurred in data storage, error returned : %d";
    // The result for a status in no row: -1 gives 1 with the general message, while -25293 gives
    // 9.
    SecureStorageStatus result = STORAGE_ERROR_GENERIC;
    for (const Row& row : kRows) {
        for (int64_t status : row.statuses) {
            if (status == osStatus) {
                // The search goes on after a match, so a status listed twice would take the later
                // row.
                result = row.result;
                message = row.message;
            }
        }
    }
    ZOL_STORAGE_LOG("DataStorage",
                    LogError("", message, "MapOSErrorToSecureStorageError", static_cast<int>(osStatus)));
    return result;
}

}  // namespace orvex::zol::internal
