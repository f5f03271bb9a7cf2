/*
 * Keeps the registered log targets in lists keyed by target name and passes each entry to the list
 * whose key equals the logger's name. AddTarget opens a target and counts the registration;
 * RemoveTarget undoes that and, when the count reaches zero, closes and deletes the target, so a
 * target must come from new and not be used afterwards. No lock is taken on the lists here, so
 * callers must serialise their calls.
 */
#include "signin/platform/LoggingCore.h"

#include <algorithm>

#include "signin/platform/LibraryLog.h"
#include "signin/platform/LogTargetBase.h"

namespace orvex::zol::internal {

std::shared_ptr<LoggingCore> LoggingCore::GetInstance() {
    // Never destroyed: log sites may run while the process exits.
    static auto* instance = new std::shared_ptr<LoggingCore>(std::make_shared<LoggingCore>());
    return *instance;
}

LoggingCore::~LoggingCore() {
    LibraryLogger::SetShutdownState();
    try {
        RemoveAllTargets();
    } catch (...) {
    }
}

bool LoggingCore::AddTarget(LogTargetBase* target) {
    if (!target) return false;
    // Runs before the duplicate check, so adding a listed target again calls Open again but does
    // not raise its user count.
    if (!target->Open()) return false;
    auto& list = targets_[target->GetTargetName()];
    if (std::find(list.begin(), list.end(), target) != list.end()) return true;
    target->AddUser();
    list.push_back(target);
    return true;
}

bool LoggingCore::RemoveTarget(LogTargetBase* target) {
    if (!target) return false;
    auto entry = targets_.find(target->GetTargetName());
    if (entry == targets_.end()) return true;
    auto& list = entry->second;
    auto it = std::find(list.begin(), list.end(), target);
    if (it == list.end()) return false;
    list.erase(it);
    target->RemoveUser();
    // A target with a second user drops from 2 to 1 and stays open; at 0 it is deleted even when
    // Close reports failure.
    if (target->GetUserCount() > 0) return true;
    bool closed = target->Close();
    delete target;
    return closed;
}

void LoggingCore::RemoveAllTargets() {
    for (auto& [name, list] : targets_) {
        // RemoveTarget erases from this very list, so the loop walks a copy; the emptied map entry
        // stays, which keeps the outer iteration valid.
        auto copy = list;
        for (auto* target : copy)
            RemoveTarget(target);
    }
}

std::vector<LogTargetBase*> LoggingCore::TargetsOf(const std::string& name) const {
    auto entry = targets_.find(name);
    return entry == targets_.end() ? std::vector<LogTargetBase*>{} : entry->second;
}

void LoggingCore::DispatchRecord(const char* loggerName, const char* sessionId, const char* codecId,
                                 const char* deviceId, const char* osUserId, const char* value) {
    if (!loggerName) return;
    auto entry = targets_.find(loggerName);
    if (entry == targets_.end()) return;
    for (auto* target : entry->second)
        target->WriteMessage(sessionId, codecId, deviceId, osUserId, value);
}

void LoggingCore::DispatchMessage(const char* loggerName, int32_t level, const char* sessionId,
                                  const char* targetName, const char* libraryName, const char* componentName,
                                  const char* tag, const char* secondTag, const char* format, va_list* args,
                                  int64_t timeMillis) {
    if (!loggerName) return;
    auto entry = targets_.find(loggerName);
    if (entry == targets_.end()) return;
    for (auto* target : entry->second) {
        if (!args) {
            target->WriteFormattedMessage(level, sessionId, targetName, libraryName, componentName, tag,
                                          secondTag, format, nullptr, timeMillis);
            continue;
        }
        // Formatting uses up a va_list, so with two targets each needs its own copy of the
        // arguments.
        va_list copy;
        va_copy(copy, *args);
        target->WriteFormattedMessage(level, sessionId, targetName, libraryName, componentName, tag,
                                      secondTag, format, &copy, timeMillis);
        va_end(copy);
    }
}

}  // namespace orvex::zol::internal
