#pragma once
// Base64 (RFC 4648 section 4), base64url (section 5) and hexadecimal decoding. Stateless.
#include <cstddef>
#include <cstdint>
#include <string>

namespace orvex::zol::internal {

// Standard base64 with "=" padding; "" for a length of 0 or less.
std::string Base64Encode(const unsigned char* data, int32_t length);

// Base64url, padded only when pad is set.
std::string Base64UrlEncode(const unsigned char* data, size_t length, bool pad);

// Decodes either alphabet, padded or not, into out and returns it. "+"/"-" are 62 and "/"/"_" 63;
// any other character counts as 0. A padded text whose length is not a multiple of four, and a text
// of one character, give "". Of a 4k+1 text the last character is ignored.
std::string& Base64DecodeTo(std::string& out, const std::string& encoded);

// Decodes hexadecimal digits of either case, two per byte (a leading single digit for an odd
// length). On success out holds a new[] buffer of length bytes followed by a zero byte, which the
// caller deletes with delete[]. False, out null and 0, on any other character.
bool HexToBytes(const char* hex, unsigned char** out, int32_t* length);

}  // namespace orvex::zol::internal
