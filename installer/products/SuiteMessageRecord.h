#pragma once
// The record and the functions of the suite messaging wrapper library, as the installer uses them.
// Plain C types: the same header builds the library's test double.
#include <cstdint>

extern "C" {

// One message crossing the library boundary in either direction.
struct SuiteMessageRecord {
    const char* topic;        // NUL-terminated topic
    const char* data;         // NUL-terminated body (XML), "" when there is none
    const char* destination;  // "ODCS" on sends; not read on receipt
    const char* fourth;       // "" on sends; not read on receipt
    uintptr_t fifth;          // 0 on sends; not read on receipt
};

// The log function handed to the library: the installer's module log function.
typedef int (*HollinLogFunction)(int32_t level, const char* module, const char* className, const char* file,
                                 const char* function, const char* format, ...);
// Called by the library, on a thread of its own, with each received message.
typedef void (*HollinReceiveFunction)(SuiteMessageRecord* record);

// "initializeHollin": 0 on success.
typedef int32_t (*HollinInitializeFunction)(HollinLogFunction log, const char* clientName,
                                            HollinReceiveFunction receive);
// "closeHollin": no receive call is made once it has returned.
typedef void (*HollinCloseFunction)();
// "sendMessage": the record and its texts belong to the caller and live until the call returns.
typedef void (*HollinSendFunction)(SuiteMessageRecord* record);
}
