#pragma once
// A two-way message channel between two local processes over a pair of FIFOs named
// "<system root>/tmp/<name>_IN" and "<name>_OUT".
//
// Wire format of one message (host byte order): u32 type, u32 id, u32 size (text length + 1),
// then the text and one NUL. A size of 0 or above kMaxMessageSize ends the connection.
//
// Guarantees:
// - The system root's temporary folder is reached once (SystemTemporaryFolder) and held; the FIFOs
//   are made, checked and opened through its descriptor only. A temporary folder that may not hold
//   this process's own files (another user's, or one others may write that is not sticky) is
//   refused with -4, and the log line says why.
// - The FIFOs this side creates are mode 0600; a root process gives them to the console user. An
//   existing entry is used only when it is a FIFO with a single link, owned by root, the console
//   user or this process's user; anything else (a symbolic link included) is refused with -4.
// - The two ends use complementary contexts (1 or 2 on one side, 3 or 4 on the other) and may
//   open in either order within the time-out.
// - One reader thread per open bridge queues incoming messages; Read never blocks. Failures of the
//   reader or of a write arrive as one error notice (type 4) in the queue; afterwards Read answers
//   -4 once the queue is empty.
// - A descriptor is never closed while another thread may still read or write it.
// - Message texts are never logged.
#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "foundation/Threads.h"

struct CommBridgeMessage {
    uint32_t type = 0;
    uint32_t id = 0;
    uint32_t size = 0;  // text length + 1; recomputed on sending and receiving
    std::string data;
};

class CommBridge {
public:
    static constexpr uint32_t kNoticeType = 4;
    static constexpr uint32_t kEmptyType = 0xFFFF;
    static constexpr uint32_t kDefaultId = 0xFFFF;
    static constexpr uint32_t kMaxMessageSize = 409600;  // text of at most 409599 characters

    CommBridge();
    // Closes the bridge when the owner has not.
    ~CommBridge();
    CommBridge(const CommBridge&) = delete;
    CommBridge& operator=(const CommBridge&) = delete;

    // Creates the FIFOs when needed, opens them and starts the reader. With `wait` the other side
    // has timeoutMs (in 500 ms steps) to open its read end, else one attempt.
    // 0 open; 5 already open; -7 empty or unusable name ("/" inside, "." or "..") or bad context;
    // -4 an existing path that may not be used; -6 creating or opening failed; 4 the peer did not
    // open its read end in time.
    int32_t initCommBridge(uint32_t context, const std::string& pipeName, bool wait, uint32_t timeoutMs);

    // Sends type, id and text. 0 sent; -4 not open; 2 text too long (nothing written); -1 write
    // failed (connection closed, notice queued); 3 the peer did not take the header within ~30 s.
    int32_t Write(const CommBridgeMessage& message);

    // The oldest queued message: 0 with a message; 1 nothing queued (the empty message is stored:
    // type and id 0xFFFF, size 0); -4 nothing queued and the bridge is not open.
    int32_t Read(CommBridgeMessage& message);

    // Ends a pending wait of initCommBridge, and every later one, at its next 500 ms step (it
    // answers 4); for a bridge whose owner is shutting down.
    void abortOpen() { openAborted_ = true; }

    // Stops the reader, closes both ends and joins the reader: 0, or -3 when the join failed.
    int32_t closeBridge();

    // Drops the connection at once: the write end is closed, the reader is told to close the read
    // end and stop. Always true.
    bool ClosePipes();

    bool isOpen() const { return open_.load(); }
    // "<system root>/tmp/<name>" while open or after; empty before the first opening.
    std::string basePath() const;

private:
    static void* readerThreadProc(void* self);
    void readerLoop();
    // Waits until the read end has data or the bridge is told to stop; false to stop.
    bool waitReadable();
    // Interruptible pause; false when the bridge is told to stop meanwhile.
    bool pause(int milliseconds);
    void queueMessage(CommBridgeMessage message);
    void queueNotice(const char* text);
    void closeOutLocked();
    void closeInFromReader();
    void wakeReader();
    int32_t writeAll(const void* buffer, size_t length);

    mutable std::mutex pathMutex_;
    std::string basePath_;
    std::deque<CommBridgeMessage> queue_;  // guarded by one process-wide lock
    std::mutex threadMutex_;                // starting and joining the reader
    OOBEThreadHandle readerThread_{};
    std::mutex lock_;    // opening and writing; guards outFd_
    std::mutex inMutex_;  // guards inFd_ when closed from another thread
    std::atomic<bool> running_{false};
    std::atomic<bool> open_{false};
    std::atomic<bool> readerActive_{false};
    std::atomic<bool> openAborted_{false};
    int inFd_ = -1;
    int outFd_ = -1;
    int wakeFd_ = -1;  // eventfd that ends the reader's waits
};
