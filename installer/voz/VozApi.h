#pragma once
// Entry points of the installer library "OrvexVOZ.dylib", resolved at run time by name.
#include <cstdint>

#include "foundation/VozRecords.h"

extern "C" {
// The installed-version query.
typedef int (*voz_createLibraryRef_fn)(void** outRef, const char* installationFolder);
typedef void (*voz_freeLibraryRef_fn)(void** ref);
typedef int (*voz_getInstalledPackagesInfo_fn)(void* ref, char** outXml);

// The install. outValue is a pointer-sized value set to 0 by the caller and not read afterwards.
typedef int32_t (*voz_startWorkflow_fn)(VOZWorkflowInput* input, void** outValue);
typedef int32_t (*voz_startWorkflowWithData_fn)(VOZWorkflowInput* input, const char* dataXml,
                                                void** outValue);
// Stores a pointer to the library's install-result text in *outText, or leaves it null.
typedef void (*voz_getInstallStatus_fn)(char** outText);
// Releases a text handed out by voz_getInstallStatus and nulls *text.
typedef void (*voz_freeString_fn)(char** text);
}
