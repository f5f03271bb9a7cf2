#pragma once
// The records exchanged with the installer library "OrvexVOZ.dylib". Both sides are built from this
// header; the layouts are binding (host byte order, 64-bit pointers).
#include <cstddef>
#include <cstdint>

extern "C" {

struct VOZProgressRecord;

// The library's progress callback. Answers: kVozAnswerGoOn, kVozAnswerPause, kVozAnswerResume,
// kVozAnswerCancel, kVozAnswerRetry; kVozAnswerNullRecord for a null record.
typedef int32_t (*VOZProgressCallback)(VOZProgressRecord* record);

// Handed to the start functions; read by the library during the call.
struct VOZWorkflowInput {
    uint32_t installKind;                  // 1 ESD, 5 OEM-ESD, otherwise the online install
    uint32_t padding;                      //
    VOZProgressCallback progressCallback;  //
    const char* applicationXml;            // the desktop application's element; empty in ESD kinds
    const char* proxyUserName;             // empty text when none
    const char* proxyPassword;             //
};

// Passed by the library to the callback.
struct VOZProgressRecord {
    float percent;              // 0 to 100
    int32_t kind;               // a VOZProgressKind
    uint8_t libraryData1[20];   // the library's own; passed on to analytics unread
    int32_t errorCode;          // installer error code of a failure; 0 none
    int32_t retryable;          // non-zero: the user may retry (the dialog's button set)
    uint32_t padding;           //
    const char* proxyUserName;  // written by the callback when it answers retry after 212
    const char* proxyPassword;  //
    uint8_t libraryData2[16];   // the library's own
    int32_t subErrorCode;       // second code of a download failure
};

}  // extern "C"

enum VOZProgressKind : int32_t {
    kVozProgressDownloadStarted = 1,
    kVozProgressDownloadFinished = 2,
    kVozProgressDownloadFailed = 3,
    kVozProgressOnly = 4,
    kVozProgressInstallStarted = 5,
};

enum VOZCallbackAnswer : int32_t {
    kVozAnswerNullRecord = -1,
    kVozAnswerGoOn = 0,
    kVozAnswerPause = 2,
    kVozAnswerResume = 3,
    kVozAnswerCancel = 4,
    kVozAnswerRetry = 5,
};

// Results of the start functions besides installer error codes.
enum VOZStartResult : int32_t {
    kVozResultInstalled = 0,
    kVozResultNoUpdateAvailable = 6,
    kVozResultCancelled = 215,
};

constexpr int32_t kVozErrorProxyAuthenticationRequired = 212;

static_assert(offsetof(VOZWorkflowInput, installKind) == 0);
static_assert(offsetof(VOZWorkflowInput, progressCallback) == 8);
static_assert(offsetof(VOZWorkflowInput, applicationXml) == 16);
static_assert(offsetof(VOZWorkflowInput, proxyUserName) == 24);
static_assert(offsetof(VOZWorkflowInput, proxyPassword) == 32);
static_assert(sizeof(VOZWorkflowInput) == 40);

static_assert(offsetof(VOZProgressRecord, percent) == 0);
static_assert(offsetof(VOZProgressRecord, kind) == 4);
static_assert(offsetof(VOZProgressRecord, libraryData1) == 8);
static_assert(offsetof(VOZProgressRecord, errorCode) == 28);
static_assert(offsetof(VOZProgressRecord, retryable) == 32);
static_assert(offsetof(VOZProgressRecord, proxyUserName) == 40);
static_assert(offsetof(VOZProgressRecord, proxyPassword) == 48);
static_assert(offsetof(VOZProgressRecord, libraryData2) == 56);
static_assert(offsetof(VOZProgressRecord, subErrorCode) == 72);
static_assert(sizeof(VOZProgressRecord) == 80);
