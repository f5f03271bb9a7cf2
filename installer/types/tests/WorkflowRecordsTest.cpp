// The mirrored state block and progress record at byte level.
#include "installer/types/WorkflowRecords.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "foundation/StringUtils.h"

namespace {

// The decoder hands back a new[] array through data, so this helper owns it and frees it once the
// bytes are copied.
std::string Decode64(const std::string& text) {
    unsigned char* data = nullptr;
    uint32_t length = 0;
    EXPECT_TRUE(OOBEUtils::utilDecodeBase64Data(text.c_str(), text.size(), &data, length));
    // The length is passed explicitly because the decoded records contain zero bytes, at which a
    // C-string copy would stop.
    std::string bytes(reinterpret_cast<char*>(data), length);
    delete[] data;
    return bytes;
}

std::string Encode64(const std::string& bytes) {
    std::string out;
    OOBEUtils::utilEncodeDataInBase64(bytes.data(), static_cast<int32_t>(bytes.size()), out);
    return out;
}

// Reads a little-endian value whatever the host's byte order: 06 18 00 00 gives 0x1806. The cast
// to unsigned char keeps a byte of 0x80 or more from being sign-extended into the upper bits. Four
// bytes must exist from offset on.
uint32_t U32At(const std::string& bytes, size_t offset) {
    return static_cast<uint32_t>(static_cast<unsigned char>(bytes[offset])) |
           static_cast<uint32_t>(static_cast<unsigned char>(bytes[offset + 1])) << 8 |
           static_cast<uint32_t>(static_cast<unsigned char>(bytes[offset + 2])) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(bytes[offset + 3])) << 24;
}

// Inverse of U32At, lowest byte first: 215 is stored as D7 00 00 00. The string must already be
// long enough, since nothing is appended.
void PutU32(std::string& bytes, size_t offset, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        bytes[offset + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// The five one-byte flags get the opposite of their initial values, so a flag that is lost or
// reset on the way shows up in a comparison.
WorkflowStateBlock SampleBlock() {
    WorkflowStateBlock b = InitialStateBlock();
    b.state = INSTALLING_OQW;
    b.uiAction = UI_ACTION_DIALOG_SHOWING;
    b.installControl = INSTALL_CONTROL_PAUSE;
    b.errorCode = -20;
    b.confirmQuit = 0;
    SetBlockText(b.errorCodeText, "P81");
    SetBlockText(b.errorDetail, "PXBLockAcquireFailed");
    SetBlockText(b.failedUrl, "https://cdn.example.invalid/a/b");
    b.userQuit = 1;
    b.quitConfirmationShown = 1;
    b.qwdUpdateAvailable = 0;
    b.installHelperLaunched = 0;
    // 42.5 has an exact binary form, which is why the tests can compare it with EXPECT_EQ instead
    // of a tolerance.
    b.progress = 42.5f;
    b.screen = MAIN_SCREEN;
    return b;
}

TEST(WorkflowRecords, InitialBlockValues) {
    const WorkflowStateBlock b = InitialStateBlock();
    EXPECT_EQ(b.state, STATE_NONE);
    EXPECT_EQ(b.uiAction, 0u);
    EXPECT_EQ(b.installControl, 0u);
    EXPECT_EQ(b.errorCode, 0);
    // Three flags start at 1, here and at qwdUpdateAvailable and installHelperLaunched, so a
    // zero-filled block is no substitute for InitialStateBlock.
    EXPECT_EQ(b.confirmQuit, 1);
    EXPECT_EQ(BlockText(b.errorCodeText), "");
    EXPECT_EQ(BlockText(b.errorDetail), "");
    EXPECT_EQ(BlockText(b.failedUrl), "");
    EXPECT_EQ(b.userQuit, 0);
    EXPECT_EQ(b.quitConfirmationShown, 0);
    EXPECT_EQ(b.qwdUpdateAvailable, 1);
    EXPECT_EQ(b.installHelperLaunched, 1);
    EXPECT_EQ(b.progress, 0.0f);
    EXPECT_EQ(b.screen, NO_SCREEN);
}

TEST(WorkflowRecords, StateBlockBytesSitAtTheirOffsets) {
    const WorkflowStateBlock b = SampleBlock();
    const std::string bytes = Decode64(EncodeStateBlock(b, "https://cdn.example.invalid/a/b"));
    // The full URL follows the fixed 264 bytes without a terminator: 264 + 31 = 295. ASSERT stops
    // the test here, because the reads below would otherwise run past a shorter string.
    ASSERT_EQ(bytes.size(), 264u + std::strlen("https://cdn.example.invalid/a/b"));
    // Plain numbers stand here instead of the enum names, so renumbering an enum fails this test
    // instead of silently changing what is sent.
    EXPECT_EQ(U32At(bytes, 0), 0x1806u);
    EXPECT_EQ(U32At(bytes, 4), 8u);
    EXPECT_EQ(U32At(bytes, 8), 2u);
    EXPECT_EQ(static_cast<int32_t>(U32At(bytes, 12)), -20);
    EXPECT_EQ(bytes[16], 0);
    // The text begins directly behind the one-byte flag at 16, so it is unaligned. Its field is
    // 100 bytes long, which puts the detail text at 117. The explicit length 4 makes the
    // comparison include the terminator.
    EXPECT_EQ(bytes.substr(17, 4), std::string("P81\0", 4));
    EXPECT_EQ(bytes.substr(117, 21), std::string("PXBLockAcquireFailed\0", 21));
    // The failed URL field holds the NUL-ended beginning of the URL.
    EXPECT_EQ(bytes.substr(224, 24), std::string("https://cdn.example.inv\0", 24));
    EXPECT_EQ(bytes[248], 1);
    EXPECT_EQ(bytes[249], 1);
    EXPECT_EQ(bytes[250], 0);
    EXPECT_EQ(bytes[251], 0);
    float progress = 0;
    // Copying the bytes avoids reading a float through a char pointer, which the language does not
    // allow.
    std::memcpy(&progress, bytes.data() + 252, 4);
    EXPECT_EQ(progress, 42.5f);
    EXPECT_EQ(U32At(bytes, 256), 11u);
    EXPECT_EQ(bytes.substr(264), "https://cdn.example.invalid/a/b");
}

TEST(WorkflowRecords, StateBlockFromForeignBytes) {
    // A block written byte by byte, as the other instance sends it, without a URL behind it.
    std::string bytes(264, '\0');
    PutU32(bytes, 0, TERMINATE_PXB);
    PutU32(bytes, 4, UI_ACTION_QUIT);
    PutU32(bytes, 8, INSTALL_CONTROL_CANCEL);
    PutU32(bytes, 12, 215);
    bytes[16] = 1;
    // No terminators are copied for the three texts; the zero-filled buffer already supplies them.
    std::memcpy(&bytes[17], "K702", 4);
    std::memcpy(&bytes[117], "privateTmp:1023||tmp:493", 24);
    std::memcpy(&bytes[224], "http://h/x", 10);
    bytes[248] = 1;
    bytes[251] = 1;
    const float progress = 7.0f;
    std::memcpy(&bytes[252], &progress, 4);
    PutU32(bytes, 256, GDPR_SCREEN);

    WorkflowStateBlock b;
    std::string url;
    ASSERT_TRUE(DecodeStateBlock(Encode64(bytes), b, url));
    EXPECT_EQ(b.state, TERMINATE_PXB);
    EXPECT_EQ(b.uiAction, UI_ACTION_QUIT);
    EXPECT_EQ(b.installControl, INSTALL_CONTROL_CANCEL);
    EXPECT_EQ(b.errorCode, 215);
    EXPECT_EQ(b.confirmQuit, 1);
    EXPECT_EQ(BlockText(b.errorCodeText), "K702");
    EXPECT_EQ(BlockText(b.errorDetail), "privateTmp:1023||tmp:493");
    // With nothing behind the 264 bytes, the URL comes from the field inside the block, which is
    // enough for an address this short.
    EXPECT_EQ(url, "http://h/x");
    EXPECT_EQ(b.userQuit, 1);
    EXPECT_EQ(b.quitConfirmationShown, 0);
    EXPECT_EQ(b.installHelperLaunched, 1);
    EXPECT_EQ(b.progress, 7.0f);
    EXPECT_EQ(b.screen, GDPR_SCREEN);
}

TEST(WorkflowRecords, StateBlockRoundTripKeepsEveryByte) {
    WorkflowStateBlock b = SampleBlock();
    // Non-zero padding shows that encoding carries the padding along too, which the memcmp over
    // the whole block below depends on.
    b.padding1[3] = 0x5A;
    b.padding2[1] = 0xA5;
    WorkflowStateBlock back;
    std::string url;
    ASSERT_TRUE(DecodeStateBlock(EncodeStateBlock(b, "u"), back, url));
    // The block's own failedUrl text also survives, although a different URL, "u", was passed: the
    // argument travels behind the block and does not replace the field.
    EXPECT_EQ(std::memcmp(&b, &back, sizeof b), 0);
    EXPECT_EQ(url, "u");
}

TEST(WorkflowRecords, ShortOrBrokenStateBlockIsRefused) {
    WorkflowStateBlock b = SampleBlock();
    // Refused input must leave both outputs as they were, so the block is compared with this copy
    // and the URL with "kept".
    const WorkflowStateBlock before = b;
    std::string url = "kept";
    // 263 bytes is one less than the fixed block, the longest input that is still too short.
    EXPECT_FALSE(DecodeStateBlock(Encode64(std::string(263, 'x')), b, url));
    EXPECT_FALSE(DecodeStateBlock("", b, url));
    EXPECT_FALSE(DecodeStateBlock("!!!not base64!!!", b, url));
    EXPECT_EQ(std::memcmp(&b, &before, sizeof b), 0);
    EXPECT_EQ(url, "kept");
}

TEST(WorkflowRecords, ProgressRecordBytes) {
    WorkflowProgressRecord r{3, 9, 57};
    const std::string bytes = Decode64(EncodeProgressRecord(r));
    ASSERT_EQ(bytes.size(), 12u);
    EXPECT_EQ(U32At(bytes, 0), 3u);
    EXPECT_EQ(U32At(bytes, 4), 9u);
    EXPECT_EQ(U32At(bytes, 8), 57u);

    // Built by hand instead of by the encoder, so a matching mistake in encoder and decoder cannot
    // cancel out.
    std::string foreign(12, '\0');
    PutU32(foreign, 0, 1);
    PutU32(foreign, 4, 2);
    PutU32(foreign, 8, 100);
    WorkflowProgressRecord back{};
    ASSERT_TRUE(DecodeProgressRecord(Encode64(foreign), back));
    EXPECT_EQ(back.minutesLeftMin, 1u);
    EXPECT_EQ(back.minutesLeftMax, 2u);
    EXPECT_EQ(back.progress, 100u);

    WorkflowProgressRecord untouched{5, 6, 7};
    // One byte short of the 12 needed; the record must keep its old values.
    EXPECT_FALSE(DecodeProgressRecord(Encode64(std::string(11, 'x')), untouched));
    EXPECT_EQ(untouched.progress, 7u);
}

TEST(WorkflowRecords, LongTextsStopBeforeTheFieldEnd) {
    WorkflowStateBlock b = InitialStateBlock();
    b.padding1[0] = 0x77;
    SetBlockText(b.errorDetail, std::string(150, 'd'));
    // A 100-byte field takes 99 characters and a terminator, so 51 of the 150 are dropped.
    EXPECT_EQ(BlockText(b.errorDetail), std::string(99, 'd'));
    EXPECT_EQ(b.errorDetail[99], '\0');
    EXPECT_EQ(b.padding1[0], 0x77);  // nothing written past the field
    SetBlockText(b.errorDetail, "short");
    EXPECT_EQ(BlockText(b.errorDetail), "short");
    // Index 50 held a 'd' from the long text. Setting a shorter text must clear the rest of the
    // field, because SameMirroredFields compares the tail as well.
    EXPECT_EQ(b.errorDetail[50], '\0');
}

TEST(WorkflowRecords, MirroredFieldsIgnoreProgressAndPadding) {
    const WorkflowStateBlock a = SampleBlock();
    WorkflowStateBlock b = a;
    b.progress = 99.0f;
    b.padding1[0] = 1;
    b.padding2[3] = 1;
    EXPECT_TRUE(SameMirroredFields(a, "u", b, "u"));
    EXPECT_FALSE(SameMirroredFields(a, "u", b, "v"));

    // Each entry changes one field to a value SampleBlock does not use. A field left out of the
    // comparison then fails under its own name.
    struct Change {
        const char* name;
        void (*apply)(WorkflowStateBlock&);
    };
    const Change changes[] = {
        {"state", [](WorkflowStateBlock& x) { x.state = ACQUIRE_LOCKS; }},
        {"uiAction", [](WorkflowStateBlock& x) { x.uiAction = 0; }},
        {"installControl", [](WorkflowStateBlock& x) { x.installControl = 3; }},
        {"errorCode", [](WorkflowStateBlock& x) { x.errorCode = 1; }},
        {"confirmQuit", [](WorkflowStateBlock& x) { x.confirmQuit = 1; }},
        {"errorCodeText tail", [](WorkflowStateBlock& x) { x.errorCodeText[99] = 'z'; }},
        {"errorDetail tail", [](WorkflowStateBlock& x) { x.errorDetail[99] = 'z'; }},
        {"userQuit", [](WorkflowStateBlock& x) { x.userQuit = 0; }},
        {"quitConfirmationShown", [](WorkflowStateBlock& x) { x.quitConfirmationShown = 0; }},
        {"qwdUpdateAvailable", [](WorkflowStateBlock& x) { x.qwdUpdateAvailable = 1; }},
        {"installHelperLaunched", [](WorkflowStateBlock& x) { x.installHelperLaunched = 1; }},
        {"screen", [](WorkflowStateBlock& x) { x.screen = 0; }},
    };
    for (const auto& change : changes) {
        // A fresh copy per entry keeps an earlier change from hiding a field that is not compared.
        WorkflowStateBlock c = a;
        change.apply(c);
        EXPECT_FALSE(SameMirroredFields(a, "u", c, "u")) << change.name;
    }
}

}  // namespace
