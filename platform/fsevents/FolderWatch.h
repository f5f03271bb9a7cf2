#pragma once
// Watches one folder for files that were created, written and closed, moved in, or whose attributes
// changed, and reports them on the thread that runs the watch. The folder is followed at its path:
// when it, or a folder above it (up to the one it is followed from), is removed, moved away or
// replaced, the folder moved away is followed no further, and once a folder is at the path again it
// is watched in its place. A folder on the way that may not be read for a while is followed again
// once it may. A link on the way is followed only as the walks follow one, and only where the
// folders are walked as this process itself (outside a home, root's or this process's user's link,
// never one in another user's folder): to the folder it leads to when the chain is walked, so a
// change at the link's name is followed, one at the path the link names is not. In a person's folders
// (SetWalkAs) no link is followed. A link not followed is said (Why, or the gap of a running watch)
// as "<path> is a link of <owner>'s" with the reason. A stop can come from any thread at any
// time, also before the watch runs: it is remembered, and the watch ends (or never starts) because
// of it.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

namespace lumaris::platform::fsevents {

enum EventKind : uint32_t {
    kCreated = 1u << 0,
    kWritten = 1u << 1,  // written and closed
    kMovedIn = 1u << 2,
    kAttributesChanged = 1u << 3,
    // Events were lost (also said once the folder at the name is watched again, or once every folder
    // above it that could only be passed through may be read again, for what was written in it
    // before): name and path are empty.
    kOverflow = 1u << 4,
    // No folder is at the path any more (said once until one is there again): name and path are empty.
    kGone = 1u << 5,
    // The folder, or a folder above it, may not be read now (as when its mode is 000 for a moment), so
    // the folder is not followed: said once until it is watched again (then with a lost-events mark,
    // as a folder back at its path). path is the folder that may not be read; name is empty.
    kUnreadable = 1u << 6,
};

struct FolderEvent {
    std::string name;  // the file's name in the folder
    std::string path;  // folder text as given + "/" + name
    uint32_t kinds = 0;
};

enum class WatchResult {
    kStopped,  // ended by Stop (or stopped before it began)
    // The folder is missing or not a folder, or the kernel refused the watch; or, once the folder
    // was gone (or could not be read), no folder above it at its path could be watched for its return.
    kCannotWatch,
};

class FolderWatch {
public:
    // followFrom: a folder above the watched one in its text (such as the folder above a home); each
    // folder from it down is watched for the next one's name. Empty, or not above the folder in its
    // text: the folder's parent. It is reached once when Run starts, through the walks
    // (HeldFolder::Open), and held; each folder below it is held, reached from the one above without
    // following a link (a link only as the walks follow one, by the walk), and watched through its
    // descriptor.
    explicit FolderWatch(std::string folder, std::string followFrom = {});
    ~FolderWatch();
    FolderWatch(const FolderWatch&) = delete;
    FolderWatch& operator=(const FolderWatch&) = delete;

    // Watches the folder on the calling thread until Stop; onEvent gets each event in the kernel's
    // order, onReady is called once the watch is in place (changes made after it are reported).
    // Folders inside the watched one are not reported. One Run at a time.
    WatchResult Run(const std::function<void(const FolderEvent&)>& onEvent,
                    const std::function<void()>& onReady = {});

    // Every walk of the folders (the watches put on them and the looks at them) runs inside walkAs,
    // which runs the walk it is given and answers whether it could: as the person whose folders
    // they are, for a process of root's, so that a folder that person may not read now is one that
    // may not be read (kUnreadable) and is followed again once it may, as in the person's own watch.
    // A walk that could not run ends the watch as one that cannot go on. Set before Run.
    void SetWalkAs(std::function<bool(const std::function<void()>& walk)> walkAs) {
        walkAs_ = std::move(walkAs);
    }

    // Ends a running Run, or makes the next Run return at once. Safe from any thread, from inside
    // onEvent and from a signal handler. Stays in force.
    void Stop() noexcept;
    bool StopRequested() const noexcept { return stopped_.load(); }

    const std::string& Folder() const { return folder_; }
    // Why the last Run returned kCannotWatch (such as "<path> is a link of uid 1000's, not followed in a
    // person's folders", "<path> is not a folder"); empty otherwise. Read on the thread that ran it.
    const std::string& Why() const { return why_; }

private:
    std::string folder_;
    std::string why_;
    std::string followFrom_;
    std::function<bool(const std::function<void()>&)> walkAs_;
    int stopFd_ = -1;
    std::atomic<bool> stopped_{false};
};

namespace detail {
// Calls onRecord with each whole inotify record of the buffer (its name without padding).
void ForEachRecord(const char* buffer, size_t length,
                   const std::function<void(int wd, uint32_t mask, const std::string& name)>& onRecord,
                   const std::atomic<bool>* stopped = nullptr);
// The event of one record of the folder; false for folders and records of no interest.
bool EventOf(uint32_t mask, const std::string& name, const std::string& folder, FolderEvent& event);
// Turns a buffer of inotify records into events for the folder; records of folders and of no
// interest are dropped.
void ParseEvents(const char* buffer, size_t length, const std::string& folder,
                 const std::function<void(const FolderEvent&)>& onEvent,
                 const std::atomic<bool>* stopped = nullptr);
}  // namespace detail

}  // namespace lumaris::platform::fsevents
