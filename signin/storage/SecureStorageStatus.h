#pragma once
// The status of all storage work in the sign-in library.
#include <cstdint>
#include <string>

namespace orvex::zol::internal {

enum SecureStorageStatus : uint32_t {
    STORAGE_SUCCESS = 0,
    STORAGE_ERROR_GENERIC = 1,
    STORAGE_ERROR_DATA_CONVERSION = 2,
    STORAGE_ERROR_DATA_RETRIEVAL = 3,
    STORAGE_ERROR_NOT_AVAILABLE = 4,
    STORAGE_ERROR_INVALID_PARAM = 5,
    STORAGE_ERROR_INSUFFICIENT_MEMORY = 6,
    STORAGE_ERROR_INSUFFICIENT_STORAGE = 7,
    STORAGE_ERROR_DATA_NOT_FOUND = 8,
    STORAGE_ERROR_ACCESS_DENIED = 9,
    STORAGE_ERROR_UNEXPECTED = 10,
    STORAGE_ERROR_ENCRYPTION_FAILED = 12,
    STORAGE_ERROR_DECRYPTION_FAILED = 13,
    STORAGE_ERROR_LOCK_TIMEOUT = 14,
    STORAGE_ERROR_FILE_READ = 15,
    STORAGE_ERROR_FILE_WRITE = 16,
    STORAGE_ERROR_FILE_REMOVE = 17,
};

// "SecureStorageStatus:" followed by the status as an unsigned decimal number.
std::string SecureStorageStatusToString(SecureStorageStatus status);

}  // namespace orvex::zol::internal
