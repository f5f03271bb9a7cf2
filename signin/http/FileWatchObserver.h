#pragma once
// Tells who wants to know (tests, the driver) that a file watcher's folder is being watched.
#include <functional>
#include <string>

namespace orvex::zol::internal::fswatch {

// Called on the watching thread with the watched file's path once its folder is being watched
// (changes made afterwards are reported). One observer per process; empty to remove it.
void SetWatchStartedObserver(std::function<void(const std::string& watchedPath)> observer);

}  // namespace orvex::zol::internal::fswatch
