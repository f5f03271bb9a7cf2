#pragma once
// Validator whose segment digests are SHA-256 (algorithm "TYPE2", code 2).
#include "download/validation/ValidatorBase.h"

namespace orvex {

class SHA256Validator : public ValidatorBase {
public:
    SHA256Validator();
    ~SHA256Validator() override;

    // 64 lower-case hexadecimal digits.
    bool getSignatureStringOfData(const uint8_t* bytes, uint32_t length, std::string& out) const override;
    // 32 bytes.
    bool getSignatureOfData(const uint8_t* bytes, uint32_t length,
                            std::vector<uint8_t>& digest) const override;
};

}  // namespace orvex
