#pragma once
// Table of pending sign-in calls: a requesting thread adds an entry named after the API it waits
// for and blocks on it; a controller callback thread fills in data and status and signals it.
//
// Thread safety: every operation may be called from any thread. The wait runs outside the table's
// lock on an event the waiter shares, so an entry removed or a table destroyed while a thread waits
// never frees the event under it; the destructor wakes every waiter.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <system_error>

#include "foundation/Events.h"
#include "foundation/Lock.h"

class ZOLApiManager {
public:
    ZOLApiManager();
    // Signals every pending entry, then drops the table.
    ~ZOLApiManager();
    ZOLApiManager(const ZOLApiManager&) = delete;
    ZOLApiManager& operator=(const ZOLApiManager&) = delete;

    // A new entry (fresh non-signalled event, empty data, status 0); false when the name exists.
    bool addElement(const std::string& name);
    bool checkEntry(const std::string& name);
    // False, storing nothing, when there is no entry of that name.
    bool setData(const std::string& name, const std::string& data);
    bool setError(const std::string& name, std::error_code status);
    bool setEvent(const std::string& name);
    // 0 signalled, 1 timed out, 2 the wait failed (or the entry has no event). Waiting on a missing
    // name first adds an entry for it.
    int waitForAPIEvent(const std::string& name, int32_t timeoutMs);
    // The entry's data and status; empty and status 0 when there is no entry.
    std::string getData(const std::string& name);
    std::error_code getError(const std::string& name);
    // Removes the entry; false when there was none.
    bool cleanResponse(const std::string& name);

private:
    struct APIEntry {
        std::shared_ptr<OOBE_Event_t> event;  // null when the event could not be made
        std::string data;
        std::error_code status;
    };
    static std::shared_ptr<OOBE_Event_t> NewEvent();

    OOBEUtils::Lock lock_;
    std::map<std::string, APIEntry> table_;
};
