#pragma once
// The state block and progress record: initial values, text fields, comparison and the base64
// form in which they travel to the other instance.
//
// Packet 6 carries the 264 bytes of the block followed by the whole failed URL text (the block's
// own 24-byte field holds only its beginning). A receiver takes the URL from behind the block when
// bytes follow it, else from the field.
#include <string>

#include "installer/types/WorkflowTypes.h"

// The values a new workflow starts with.
WorkflowStateBlock InitialStateBlock();

// Zeroes a text field and copies text into it, cut so that a NUL always ends it.
void SetBlockText(char* field, size_t fieldSize, const std::string& text);
template <size_t N>
void SetBlockText(char (&field)[N], const std::string& text) {
    SetBlockText(field, N, text);
}
// The text of a field, up to its first NUL.
std::string BlockText(const char* field, size_t fieldSize);
template <size_t N>
std::string BlockText(const char (&field)[N]) {
    return BlockText(field, N);
}

// True when the fields that are mirrored (everything but progress and padding) are equal.
bool SameMirroredFields(const WorkflowStateBlock& a, const std::string& urlA, const WorkflowStateBlock& b,
                        const std::string& urlB);

// Base64 of the block followed by the URL text.
std::string EncodeStateBlock(const WorkflowStateBlock& block, const std::string& failedUrl);
// False (outputs untouched) for text that is not base64 or holds fewer than 264 bytes.
bool DecodeStateBlock(const std::string& text, WorkflowStateBlock& block, std::string& failedUrl);

std::string EncodeProgressRecord(const WorkflowProgressRecord& record);
// False (output untouched) for text that is not base64 or holds fewer than 12 bytes.
bool DecodeProgressRecord(const std::string& text, WorkflowProgressRecord& record);
