#pragma once
// The parsed answer of the identity service's token endpoint.
#include <cstdint>
#include <string>

namespace orvex::zol::internal {

struct TAVTokenRecord {
    std::string access_token;
    std::string device_token;
    std::string error;
    std::string jump;
    uint64_t expires_in = 0;  // milliseconds
    std::string redirect_uri;
    std::string userId;
    std::string authId;  // userId when the answer has none
    std::string first_name;
    std::string last_name;
    std::string email;
    std::string countryCode;
    std::string displayName;
    std::string account_type;
    std::string pba;
    std::string dt_format;
};

}  // namespace orvex::zol::internal
