#pragma once
// Entry points of the installer library "OrvexVOZ.dylib", resolved at run time.
extern "C" {
typedef int (*voz_createLibraryRef_fn)(void** outRef, const char* installationFolder);
typedef void (*voz_freeLibraryRef_fn)(void** ref);
typedef int (*voz_getInstalledPackagesInfo_fn)(void* ref, char** outXml);
}
