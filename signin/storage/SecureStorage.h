#pragma once
// The storage interface of the sign-in library: save, read and delete one (service, account) item in
// the user or the system domain. Every operation answers a SecureStorageStatus.
#include <cstdint>
#include <string>

#include "signin/platform/ZolStringUtils.h"
#include "signin/storage/SecureStorageStatus.h"

namespace orvex::zol::internal {

// Accepted by the user-domain operations and read by none.
struct StorageOptions {
    uint32_t first = 0;
    uint64_t second = 0;
};

class SecureStorage {
public:
    virtual SecureStorageStatus Save(const std::string& service, const std::string& account, const std::string& data,
                                     const KeyValueList* attributes, const StorageOptions& options) = 0;
    virtual SecureStorageStatus Get(const std::string& service, const std::string& account, std::string& data,
                                    KeyValueList* attributes, const StorageOptions& options) = 0;
    virtual SecureStorageStatus Delete(const std::string& service, const std::string& account, bool deleteFlag) = 0;
    virtual SecureStorageStatus SaveInSystemDomain(const std::string& service, const std::string& account,
                                                   const std::string& data, const KeyValueList* attributes) = 0;
    virtual SecureStorageStatus GetFromSystemDomain(const std::string& service, const std::string& account,
                                                    std::string& data, KeyValueList* attributes) = 0;
    virtual SecureStorageStatus DeleteFromSystemDomain(const std::string& service, const std::string& account,
                                                       bool deleteFlag) = 0;
    virtual ~SecureStorage() = default;
};

}  // namespace orvex::zol::internal
