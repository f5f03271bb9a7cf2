#pragma once
// One log line of a storage component through the library logger (see signin/platform/LibraryLog.h).
#include "signin/platform/LibraryLog.h"

#define ZOL_STORAGE_LOG(component, call) \
    ::orvex::zol::internal::WithLibraryLogger((component), [&](::orvex::zol::internal::Logger& log_) { log_.call; })
