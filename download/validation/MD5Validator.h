#pragma once
// Validator whose segment digests are MD5 (algorithm "TYPE1", code 1).
#include "download/validation/ValidatorBase.h"

namespace orvex {

class MD5Validator : public ValidatorBase {
public:
    MD5Validator();
    ~MD5Validator() override;

    // 32 lower-case hexadecimal digits.
    bool getSignatureStringOfData(const uint8_t* bytes, uint32_t length, std::string& out) const override;
    // 16 bytes.
    bool getSignatureOfData(const uint8_t* bytes, uint32_t length,
                            std::vector<uint8_t>& digest) const override;
};

}  // namespace orvex
