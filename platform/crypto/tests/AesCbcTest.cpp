/*
 * Checks AesCbcPkcs7 against published CBC examples and with lengths it must refuse. The byte
 * strings carry explicit lengths because the IV starts with a zero byte, which would otherwise end
 * the literal.
 */
#include "platform/crypto/AesCbc.h"

#include <gtest/gtest.h>

namespace lumaris::platform {
namespace {

TEST(AesCbc, Fips197KeySizesAndRejectedParameters) {
    // NIST SP 800-38A F.2.1/F.2.5: first block of the CBC-AES128 and CBC-AES256 examples.
    const std::string iv("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f", 16);
    const std::string plain("\x6b\xc1\xbe\xe2\x2e\x40\x9f\x96\xe9\x3d\x7e\x11\x73\x93\x17\x2a", 16);
    const std::string key128("\x2b\x7e\x15\x16\x28\xae\xd2\xa6\xab\xf7\x15\x88\x09\xcf\x4f\x3c", 16);
    const std::string key256(
        "\x60\x3d\xeb\x10\x15\xca\x71\xbe\x2b\x73\xae\xf0\x85\x7d\x77\x81\x1f\x35\x2c\x07\x3b\x61\x08\xd7\x2d\x98\x10"
        "\xa3\x09\x14\xdf\xf4",
        32);
    auto c128 = AesCbcPkcs7(CipherDirection::Encrypt, key128, iv, plain);
    auto c256 = AesCbcPkcs7(CipherDirection::Encrypt, key256, iv, plain);
    ASSERT_TRUE(c128 && c256);
    // The published examples have no padding, so only the first block is compared; the second
    // holds the padding that PKCS#7 adds to a full block.
    EXPECT_EQ(c128->substr(0, 16), std::string("\x76\x49\xab\xac\x81\x19\xb2\x46\xce\xe9\x8e\x9b\x12\xe9\x19\x7d", 16));
    EXPECT_EQ(c256->substr(0, 16), std::string("\xf5\x8c\x4c\x04\xd6\xe5\xf1\xba\x77\x9e\xab\xfb\x5f\x7b\xfb\xd6", 16));
    EXPECT_EQ(c128->size(), 32u);  // the padding block

    EXPECT_FALSE(AesCbcPkcs7(CipherDirection::Encrypt, key128.substr(0, 15), iv, plain));
    EXPECT_FALSE(AesCbcPkcs7(CipherDirection::Encrypt, key128, iv.substr(0, 8), plain));
    // Unlike the key and IV cases, this one passes the parameter checks: 15 bytes never complete a
    // block, so the final step fails.
    EXPECT_FALSE(AesCbcPkcs7(CipherDirection::Decrypt, key128, iv, plain.substr(0, 15)));
}

}  // namespace
}  // namespace lumaris::platform
