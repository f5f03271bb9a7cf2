/*
 * Creates, compares and converts the two records that the installer instances exchange. Encoding
 * takes the raw bytes of a record, with the URL text appended for the state block, and turns them
 * into base64. Decoding reverses this and checks the length before it writes to an output. Since
 * bytes are copied and compared directly, the text fields and padding must hold defined values,
 * which InitialStateBlock and SetBlockText see to.
 */
#include "installer/types/WorkflowRecords.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "foundation/StringUtils.h"

WorkflowStateBlock InitialStateBlock() {
    WorkflowStateBlock block;
    // Clears the padding as well, because EncodeStateBlock sends the block byte for byte.
    std::memset(&block, 0, sizeof block);
    block.state = STATE_NONE;
    block.uiAction = UI_ACTION_NONE;
    block.confirmQuit = 1;
    block.qwdUpdateAvailable = 1;
    block.installHelperLaunched = 1;
    block.progress = 0.0f;
    block.screen = NO_SCREEN;
    return block;
}

void SetBlockText(char* field, size_t fieldSize, const std::string& text) {
    std::memset(field, 0, fieldSize);
    // Without this check, fieldSize - 1 would wrap round to a huge value.
    if (fieldSize == 0) return;
    std::memcpy(field, text.data(), std::min(text.size(), fieldSize - 1));
}

std::string BlockText(const char* field, size_t fieldSize) {
    // The length is bounded by the field, so a received field without a NUL yields fieldSize
    // characters and no read beyond it.
    return std::string(field, strnlen(field, fieldSize));
}

bool SameMirroredFields(const WorkflowStateBlock& a, const std::string& urlA, const WorkflowStateBlock& b,
                        const std::string& urlB) {
    // memcmp also compares the bytes behind the NUL, so equal texts match only if the rest was
    // zeroed, as SetBlockText does. The URLs are compared as whole texts, since long ones can
    // agree in the 23 characters the field holds.
    return a.state == b.state && a.uiAction == b.uiAction && a.installControl == b.installControl &&
           a.errorCode == b.errorCode && a.confirmQuit == b.confirmQuit &&
           std::memcmp(a.errorCodeText, b.errorCodeText, kErrorTextSize) == 0 &&
           std::memcmp(a.errorDetail, b.errorDetail, kErrorTextSize) == 0 && a.userQuit == b.userQuit &&
           a.quitConfirmationShown == b.quitConfirmationShown && a.screen == b.screen && urlA == urlB &&
           a.qwdUpdateAvailable == b.qwdUpdateAvailable && a.installHelperLaunched == b.installHelperLaunched;
}

namespace {

bool DecodeBytes(const std::string& text, std::string& bytes) {
    unsigned char* data = nullptr;
    uint32_t length = 0;
    if (!OOBEUtils::utilDecodeBase64Data(text.c_str(), text.size(), &data, length)) return false;
    // Takes ownership of the decoded array at once, so it is freed even if the assignment below
    // throws.
    std::unique_ptr<unsigned char[]> owned(data);
    bytes.assign(reinterpret_cast<const char*>(owned.get()), owned ? length : 0);
    return true;
}

}  // namespace

std::string EncodeStateBlock(const WorkflowStateBlock& block, const std::string& failedUrl) {
    std::string bytes(reinterpret_cast<const char*>(&block), sizeof block);
    bytes += failedUrl;
    std::string out;
    OOBEUtils::utilEncodeDataInBase64(bytes.data(), static_cast<int32_t>(bytes.size()), out);
    return out;
}

bool DecodeStateBlock(const std::string& text, WorkflowStateBlock& block, std::string& failedUrl) {
    std::string bytes;
    if (!DecodeBytes(text, bytes) || bytes.size() < sizeof block) return false;
    std::memcpy(&block, bytes.data(), sizeof block);
    // For example, 300 decoded bytes mean a URL of 36 characters behind the block.
    if (bytes.size() > sizeof block) {
        failedUrl = bytes.substr(sizeof block);
    } else {
        failedUrl = BlockText(block.failedUrl);
    }
    return true;
}

std::string EncodeProgressRecord(const WorkflowProgressRecord& record) {
    std::string out;
    OOBEUtils::utilEncodeDataInBase64(&record, static_cast<int32_t>(sizeof record), out);
    return out;
}

bool DecodeProgressRecord(const std::string& text, WorkflowProgressRecord& record) {
    std::string bytes;
    // Extra bytes are accepted and ignored; only too few are an error.
    if (!DecodeBytes(text, bytes) || bytes.size() < sizeof record) return false;
    std::memcpy(&record, bytes.data(), sizeof record);
    return true;
}
