#pragma once
// The SDK's 16-byte guid; its text form is 36 lower-case characters (8-4-4-4-12 digits).
#include <array>
#include <cstdint>
#include <string>

namespace vantrel::utils {

class Guid {
public:
    // A new random (version 4) guid.
    static Guid generate();

    void copy(const uint8_t* bytes);  // 16 bytes in
    void copyOut(uint8_t* bytes) const;  // 16 bytes out
    std::string toString() const;

private:
    std::array<uint8_t, 16> bytes_{};
};

}  // namespace vantrel::utils
