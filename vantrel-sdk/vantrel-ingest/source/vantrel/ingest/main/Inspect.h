#pragma once
// Read-only views of the SDK for drivers and benchmarks, beside the public functions: what a
// storage root keeps, the built-in configuration records as text, the SDK's gzip of a request
// body, and the SDK's folders for this process's user.
#include <cstdint>
#include <string>
#include <vector>

namespace vantrel::inspect {

struct StoredQueue {
    std::string folder;              // "<configGuid>/v1/<N>/<queue folder>", relative to the root
    uint64_t events = 0;
    std::vector<std::string> names;  // one per event, oldest first (see storedEvents)
    std::string error;               // why the store could not be read; then events is 0
};

// Every event store under the storage root ("<root>/<configGuid>/v1/<N>/<kind>_events"), in name
// order. The root is reached once by the walks (HeldFolder::Open) and every level below it is opened
// through the one above, never through a link; a level or file that is not the root owner's own, or
// is a link, is a store not read (its error says why); a missing root has none. Each store is read
// from a private copy (its files copied by descriptor, bounded, into a folder of this user's made in
// TMPDIR, else /tmp, as MadeFolder makes one and removed through it), so nothing under the root
// changes and no work folder lock is taken; a store that a running process is writing may be read
// mid-write. An
// event's name is "workflow/subcategory/type/subtype" of its "event.*" fields (absent parts
// left out), "(unnamed)" without any, "(unreadable)" when it cannot be decrypted or parsed.
std::vector<StoredQueue> storedEvents(const std::string& storageRoot);

// The events an instance of a configuration kept when it ended in this process (its anon and auth
// stores, and its meta store), as its own stores counted them in the folders it held: never looked
// up again by a path, which may name another folder by then. known is false when none has ended.
struct KeptAtEnd {
    uint64_t events = 0;
    uint64_t meta = 0;
    bool known = false;
};
KeptAtEnd keptAtEnd(const std::string& configGuid);
// Set by an ingest instance as it ends.
void noteKeptAtEnd(const std::string& configGuid, uint64_t events, uint64_t meta);

// Why this process's last vantrel_ingest_start failed, in one line; empty after one that did not.
std::string startFailure();
// Set by vantrel_ingest_start.
void noteStartFailure(const std::string& why);

// The SDK's storage root and log folder for this process's user; empty without a home folder.
std::string storageRoot();
std::string logFolder();

// "[ingest]" and "[session]" followed by one "key=value" line per field of the built-in records
// (the session record after VANTREL_CONFIG_RESERVED_LOG_LEVEL).
std::string configText();

// The request body as the SDK compresses it. Throws std::runtime_error as gzipCompress does.
std::string gzip(const std::string& body);

}  // namespace vantrel::inspect
