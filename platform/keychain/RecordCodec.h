#pragma once
// The sealed form of one keychain record: AES-256-GCM under the folder's key, bound to the record's
// file name, over a length-prefixed binary body.
#include <optional>
#include <string>

#include "platform/keychain/Keychain.h"

namespace lumaris::platform::keychain {

struct Record {
    ItemAttributes attributes;
    std::string data;
};

inline constexpr size_t kRecordKeyBytes = 32;

// The sealed bytes, or nothing when encryption fails.
std::optional<std::string> SealRecord(const Record& record, const std::string& key, const std::string& recordName);
// The record, or nothing when the bytes are damaged, were sealed under another key or another name.
std::optional<Record> OpenRecord(const std::string& sealed, const std::string& key, const std::string& recordName);

// Record file name of (class, service, account): lower-case hex SHA-256 and ".item".
std::string RecordName(uint32_t itemClass, const std::string& service, const std::string& account);

}  // namespace lumaris::platform::keychain
