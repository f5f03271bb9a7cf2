#pragma once
// Log lines of the package download manager: they go through the logger of the PdmLogger slot, and
// nowhere while it is not set.
#include "download/pdm/PackageDownloadManager.h"
#include "foundation/Logger.h"

#define PDM_TRACE(...)                                                          \
    do {                                                                        \
        if (auto* pdmLogger_ = ::orvex::PackageDownloadManager::PdmLogger::get( \
                ::orvex::PackageDownloadManager::PdmLogger::instance()))        \
            pdmLogger_->Trace(__VA_ARGS__);                                     \
    } while (0)
#define PDM_DEBUG(...)                                                          \
    do {                                                                        \
        if (auto* pdmLogger_ = ::orvex::PackageDownloadManager::PdmLogger::get( \
                ::orvex::PackageDownloadManager::PdmLogger::instance()))        \
            pdmLogger_->Debug(__VA_ARGS__);                                     \
    } while (0)
#define PDM_INFO(...)                                                           \
    do {                                                                        \
        if (auto* pdmLogger_ = ::orvex::PackageDownloadManager::PdmLogger::get( \
                ::orvex::PackageDownloadManager::PdmLogger::instance()))        \
            pdmLogger_->Info(__VA_ARGS__);                                      \
    } while (0)
// PDM_WARN(function, format, ...) and PDM_ERROR(function, format, ...)
#define PDM_WARN(...)                                                           \
    do {                                                                        \
        if (auto* pdmLogger_ = ::orvex::PackageDownloadManager::PdmLogger::get( \
                ::orvex::PackageDownloadManager::PdmLogger::instance()))        \
            pdmLogger_->Warn(__VA_ARGS__);                                      \
    } while (0)
// An error line is also noted for the calling thread (FirstErrorLine), logger or not.
#define PDM_ERROR(...)                                                          \
    do {                                                                        \
        ::orvex::PackageDownloadManager::NoteErrorLine(__VA_ARGS__);            \
        if (auto* pdmLogger_ = ::orvex::PackageDownloadManager::PdmLogger::get( \
                ::orvex::PackageDownloadManager::PdmLogger::instance()))        \
            pdmLogger_->Error(__VA_ARGS__);                                     \
    } while (0)

namespace orvex::PackageDownloadManager {

// The calling thread's first error line since ClearErrorLine, so that a step that fails can say why
// in its error record: an action's failure is logged where it happens, deep in the action, and the
// first line names the cause (later ones wrap it). Bounded.
void NoteErrorLine(const char* function, const char* format, ...) __attribute__((format(printf, 2, 3)));
void ClearErrorLine();
std::string FirstErrorLine();

}  // namespace orvex::PackageDownloadManager
