/*
 * Turns two FIFOs into a framed message channel with one background reader. Opening prepares both
 * FIFOs in a held folder, checks the opened descriptors, waits for the peer, then starts the
 * reader thread, which cuts the byte stream into messages and puts them on a queue that Read
 * drains. Write sends from the caller's thread under the lock that opening also holds. The atomic
 * flags tell the reader and a running write to stop, and the eventfd wakes a sleeping reader.
 * Closing clears the flags first, then wakes the reader, and joins it last.
 */
#include "foundation/CommBridge.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "foundation/FileUtils.h"
#include "foundation/FoundationLog.h"
#include "platform/folders/Profile.h"
#include "platform/homefiles/HomeFiles.h"
#include "platform/homefiles/MadeFolder.h"
#include "platform/homefiles/ShownPath.h"

namespace {

constexpr const char* kTag = "CommBridge";
constexpr int kOpenStepMs = 500;
constexpr int kInfoPause = 5;
constexpr int kEndOfFileTolerance = 1000;  // about 5 s for the peer to open its write end
// Bounds one writeAll call: 3000 rounds with a pause of at most 10 ms each, about 30 s. Rounds
// that move some bytes count too.
constexpr int kWriteAttempts = 3000;
constexpr int kWriteStepMs = 10;
// Three 4-byte fields; it must stay equal to the size of the header array that Write sends and
// readerLoop copies into.
constexpr size_t kInfoSize = 12;

// All bridges of the process guard their queues with this one lock.
std::mutex& QueueLock() {
    static std::mutex lock;
    return lock;
}

void Log(int level, const char* format, auto... args) {
    OOBEUtils::Report(nullptr, level, kTag, format, args...);
}
// Chosen over the template when there are no arguments; passing the text through "%s" keeps a
// percent sign in it from being read as a format.
void Log(int level, const char* text) { OOBEUtils::Report(nullptr, level, kTag, "%s", text); }

// The name becomes an entry of the held folder, so a slash would lead out of it. An empty name
// passes here and is turned away by the caller beforehand.
bool ValidName(const std::string& name) {
    return name.find('/') == std::string::npos && name != "." && name != "..";
}

// Why an existing entry (st: as fstatat shows it, links not followed) may not serve as a pipe;
// empty when it may: a FIFO with one link, of an owner the one rule for a home trusts, and when not
// this process's own, one that no one but its owner may open (this process narrows only its own).
std::string FifoRefusal(const struct stat& st) {
    if (!S_ISFIFO(st.st_mode)) return S_ISLNK(st.st_mode) ? "a symbolic link" : "not a FIFO";
    if (st.st_nlink != 1) return std::to_string(st.st_nlink) + " links";
    if (!lumaris::platform::homefiles::IsTrustedOwner(st.st_uid)) {
        return "owned by uid " + std::to_string(st.st_uid) + ", not root, the console user or uid " +
               std::to_string(::geteuid());
    }
    // Another owner's FIFO with mode 0620 is refused, since 0620 & 077 = 020. The same mode on
    // this process's own FIFO passes, because SecureFifo narrows it to 0600 later.
    if (st.st_uid != ::geteuid() && (st.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return lumaris::platform::homefiles::OwnerWord(st.st_uid) + ", with mode " + mode +
               ": others than its owner may open it";
    }
    return {};
}

// Creates the FIFO name in the held folder when missing (made: its identity), or checks the one that
// is there. 0, -4 or -6.
int32_t PrepareFifo(int folder, const std::string& name, const char* kind, bool& created, struct stat& made) {
    created = false;
    // The second round serves a lost race: the entry is missing, mkfifoat then reports EEXIST, and
    // the next fstatat examines what the peer made. An entry that vanishes and reappears through
    // both rounds ends in -4.
    for (int round = 0; round < 2; ++round) {
        struct stat st {};
        if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            const std::string refusal = FifoRefusal(st);
            if (!refusal.empty()) {
                Log(40, "%s pipe %s is refused: %s.", kind, name.c_str(), refusal.c_str());
                return -4;
            }
            Log(30, "%s pipe already exists.", kind);
            return 0;
        }
        if (::mkfifoat(folder, name.c_str(), 0600) == 0) {
            // The identity is kept so that RemoveMade can recognise this FIFO. If it cannot be
            // read, created stays false and later steps treat the FIFO as one that was already
            // there.
            created =
                ::fstatat(folder, name.c_str(), &made, AT_SYMLINK_NOFOLLOW) == 0 && S_ISFIFO(made.st_mode);
            return 0;
        }
        if (errno != EEXIST) {
            Log(50, "Creating %s pipe %s failed: %s", kind, name.c_str(), std::strerror(errno));
            return -6;
        }
        // Made by the peer meanwhile: check it like any existing one.
    }
    return -4;
}

// Checks an opened FIFO and makes it owner-only; a root process gives the FIFOs it made to the
// console user. False when the descriptor is not a usable FIFO (said, named by name).
bool SecureFifo(int fd, bool created, struct stat& st, const std::string& name) {
    // Repeats the check on the descriptor, because the name may have come to hold something else
    // since PrepareFifo looked at it. The filled st also gives the caller the identity to compare
    // with a later open.
    if (::fstat(fd, &st) != 0) {
        Log(40, "Pipe %s cannot be examined: %s", name.c_str(), std::strerror(errno));
        return false;
    }
    if (const std::string refusal = FifoRefusal(st); !refusal.empty()) {
        Log(40, "Pipe %s is refused: %s.", name.c_str(), refusal.c_str());
        return false;
    }
    // Only this process's own FIFO is made owner-only: another user's is left as its owner made it.
    if (st.st_uid == ::geteuid() && (st.st_mode & 07777) != 0600) ::fchmod(fd, 0600);
    // The mode is narrowed before the owner changes: once the FIFO belongs to the console user,
    // FifoRefusal in a root process accepts it only without group and other bits. A failed
    // hand-over is logged and the FIFO is still used.
    if (created && ::geteuid() == 0) {
        const auto user = lumaris::platform::Profile::Current()->GetConsoleUser();
        if (user && user->uid != 0 && ::fchown(fd, user->uid, user->gid) != 0) {
            Log(40, "Giving the pipe %s to the console user failed: %s", name.c_str(), std::strerror(errno));
        }
    }
    return true;
}

// Resetting to -1 makes a second call harmless and keeps a reused descriptor number from being
// closed by mistake.
void CloseFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// A FIFO this call made, removed when the bridge is not opened: only while its name still holds it.
void RemoveMade(int folder, const std::string& name, bool created, const struct stat& made) {
    struct stat now {};
    if (created && ::fstatat(folder, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
        now.st_dev == made.st_dev && now.st_ino == made.st_ino)
        ::unlinkat(folder, name.c_str(), 0);
}

}  // namespace

CommBridge::CommBridge() { OOBEUtils::ThreadHandleInit(&readerThread_, 0); }

CommBridge::~CommBridge() {
    // The reader must be joined before the descriptors go, since it polls wakeFd_. That one is
    // closed only here, because later openings use it again.
    if (open_.load() || OOBEUtils::ThreadIsRunning(&readerThread_)) closeBridge();
    CloseFd(inFd_);
    CloseFd(outFd_);
    CloseFd(wakeFd_);
}

std::string CommBridge::basePath() const {
    // A lock of its own lets callers ask for the path while initCommBridge holds lock_ through a
    // long wait for the peer.
    std::lock_guard<std::mutex> guard(pathMutex_);
    return basePath_;
}

int32_t CommBridge::initCommBridge(uint32_t context, const std::string& pipeName, bool wait, uint32_t timeoutMs) {
    // Held for the whole opening, the wait for the peer included, so Write and ClosePipes block
    // until it ends. abortOpen takes no lock and can therefore shorten that wait from another
    // thread.
    std::lock_guard<std::mutex> guard(lock_);
    Log(10, "Inside initCommBridge, creating pipe %s", pipeName.c_str());
    if (open_.load()) {
        Log(30, "Pipe already initialized.");
        return 5;
    }
    if (pipeName.empty()) {
        Log(40, "Pipe name is empty.");
        return -7;
    }
    if (!ValidName(pipeName)) {
        Log(40, "Pipe name is invalid.");
        return -7;
    }
    if (context < 1 || context > 4) {
        Log(40, "Pipe context is invalid with value %i", static_cast<int>(context));
        return -7;
    }
    // A reader left from an earlier connection has ended (or is ending) by itself.
    {
        std::lock_guard<std::mutex> threads(threadMutex_);
        if (OOBEUtils::ThreadIsRunning(&readerThread_)) {
            wakeReader();
            OOBEUtils::ThreadJoin(&readerThread_);
        }
    }
    CloseFd(inFd_);

    // The pipes live in the system root's temporary folder, reached once and held: every later
    // step goes through its descriptor, never through a path.
    std::string why;
    const lumaris::platform::homefiles::HeldFolder folder =
        lumaris::platform::homefiles::UsableSystemTemporaryFolder("pipe " + pipeName, &why);
    if (!folder.ok()) {
        // errno is read before Log runs, which might change it; EPERM separates a refused folder
        // (-4) from one that could not be had (-6).
        const bool refused = errno == EPERM;
        Log(50, "The temporary folder for pipe %s cannot be had: %s", pipeName.c_str(), why.c_str());
        return refused ? -4 : -6;
    }
    {
        std::lock_guard<std::mutex> paths(pathMutex_);
        basePath_ = folder.path() + "/" + pipeName;
    }
    // With the name "abc", context 1 or 2 reads abc_IN and writes abc_OUT, while 3 or 4 reads
    // abc_OUT and writes abc_IN. Two sides with contexts from the same pair would both read the
    // same FIFO.
    const bool readsIn = context <= 2;
    const std::string readName = pipeName + (readsIn ? "_IN" : "_OUT");
    const std::string writeName = pipeName + (readsIn ? "_OUT" : "_IN");

    bool writeCreated = false;
    bool readCreated = false;
    struct stat writeMade {};
    struct stat readMade {};
    // The FIFOs this call made are removed again unless the bridge opens.
    bool bridged = false;
    // Runs on each return below. It is declared after folder and the recorded identities, so it is
    // destroyed before them and the folder's descriptor is still open while it removes entries.
    struct MadeFifos {
        const std::function<void()> remove;
        ~MadeFifos() { remove(); }
    } madeFifos{[&] {
        if (bridged) return;
        RemoveMade(folder.fd(), writeName, writeCreated, writeMade);
        RemoveMade(folder.fd(), readName, readCreated, readMade);
    }};
    int32_t result = PrepareFifo(folder.fd(), writeName, "Write", writeCreated, writeMade);
    if (result != 0) return result;
    result = PrepareFifo(folder.fd(), readName, "Read", readCreated, readMade);
    if (result != 0) return result;

    // The read end opens at once even without a writer because of O_NONBLOCK. Each side opens its
    // read end before trying its write end, so neither waits for the other in a circle.
    int readFd = ::openat(folder.fd(), readName.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    Log(10, "Opening read pipe returned status %i", readFd);
    if (readFd < 0) {
        Log(50, "Opening read pipe %s failed: %s", readName.c_str(), std::strerror(errno));
        return -6;
    }
    struct stat readStat {};
    if (!SecureFifo(readFd, readCreated, readStat, readName)) {
        Log(40, "Read pipe was replaced while opening it.");
        CloseFd(readFd);
        return -4;
    }
    // The write FIFO is checked through a read descriptor of its own: its write end cannot be
    // opened before the peer reads.
    struct stat writeStat {};
    int probe = ::openat(folder.fd(), writeName.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    const bool writeUsable = probe >= 0 && SecureFifo(probe, writeCreated, writeStat, writeName);
    // The probe counts as a reader of the write FIFO. Left open, it would let the write open below
    // succeed although no peer is there.
    CloseFd(probe);
    if (!writeUsable) {
        Log(40, "Write pipe was replaced while opening it.");
        CloseFd(readFd);
        return -4;
    }

    // Only whole steps count: 1200 ms gives 1200 / 500 = 2 attempts.
    const uint32_t attempts = wait ? timeoutMs / kOpenStepMs : 1;
    int writeFd = -1;
    // The abort flag is looked at from the second attempt on, so an opening with at least one
    // attempt tries once even after abortOpen.
    for (uint32_t i = 0; i < attempts && writeFd < 0 && !(i > 0 && openAborted_.load()); ++i) {
        writeFd = ::openat(folder.fd(), writeName.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
        // ENXIO means that the FIFO has no reader yet, the one error that waiting can cure; other
        // errors end the opening at once.
        if (writeFd < 0 && errno != ENXIO) {
            Log(50, "Opening write pipe %s failed: %s", writeName.c_str(), std::strerror(errno));
            CloseFd(readFd);
            return -6;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kOpenStepMs));
    }
    Log(10, "Opening write pipe returned status %i", writeFd);
    if (writeFd < 0) {
        Log(50, "Opening write pipe %s failed: no reader opened it within %u ms", writeName.c_str(),
            wait ? timeoutMs : 0u);
        CloseFd(readFd);
        return 4;
    }
    struct stat opened {};
    // The write end must be the very FIFO the probe examined: device and inode show whether the
    // name was given to another one during the wait.
    if (::fstat(writeFd, &opened) != 0 || opened.st_dev != writeStat.st_dev || opened.st_ino != writeStat.st_ino) {
        Log(40, "Write pipe was replaced while opening it.");
        CloseFd(writeFd);
        CloseFd(readFd);
        return -4;
    }

    bridged = true;
    if (wakeFd_ < 0) wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    uint64_t drained = 0;
    // A count left from an earlier closing would stop the new reader at its first wait. The
    // non-blocking read empties the counter and then fails, which ends the loop.
    while (wakeFd_ >= 0 && ::read(wakeFd_, &drained, sizeof(drained)) > 0) {
    }
    {
        std::lock_guard<std::mutex> in(inMutex_);
        inFd_ = readFd;
    }
    outFd_ = writeFd;
    open_ = true;
    {
        std::lock_guard<std::mutex> queue(QueueLock());
        queue_.clear();
    }
    ::signal(SIGPIPE, SIG_IGN);
    // Both flags are set before the thread exists: readerLoop ends at once when running_ is false,
    // and ClosePipes relies on readerActive_ to know who closes inFd_.
    running_ = true;
    readerActive_ = true;
    std::lock_guard<std::mutex> threads(threadMutex_);
    if (wakeFd_ < 0 || !OOBEUtils::ThreadCreate(&readerThread_, &CommBridge::readerThreadProc, this)) {
        Log(50, "Creating new thread for read pipe failed with status %i.", -1);
        // No reader will run to clean up, so the flags are taken back and both ends are closed
        // here.
        running_ = false;
        readerActive_ = false;
        open_ = false;
        CloseFd(outFd_);
        std::lock_guard<std::mutex> in(inMutex_);
        CloseFd(inFd_);
        return -6;
    }
    return 0;
}

void* CommBridge::readerThreadProc(void* self) {
    static_cast<CommBridge*>(self)->readerLoop();
    return nullptr;
}

bool CommBridge::pause(int milliseconds) {
    // The eventfd is polled but not read, so one wake stays visible and also ends later waits
    // until the next opening drains it.
    struct pollfd wake {wakeFd_, POLLIN, 0};
    const int r = ::poll(&wake, 1, milliseconds);
    return !(r > 0 && (wake.revents & POLLIN)) && running_.load() && open_.load();
}

bool CommBridge::waitReadable() {
    for (;;) {
        // There is no time-out, so a cleared flag alone would go unnoticed; whoever stops the
        // reader must also call wakeReader. A hang-up of the peer ends the poll too, and the
        // following read then reports end of file.
        struct pollfd fds[2] = {{inFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        const int r = ::poll(fds, 2, -1);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 || (fds[1].revents & POLLIN)) return false;
        return running_.load() && open_.load();
    }
}

void CommBridge::readerLoop() {
    bool gotFirst = false;
    int endOfFileCount = 0;
    bool closed = false;
    // Reads exactly `length` bytes. 1 done; 0 stop quietly; -1 the peer closed; -2 read error.
    auto readExactly = [&](uint8_t* buffer, size_t length, bool header) -> int {
        size_t got = 0;
        while (got < length) {
            if (!running_.load() || !open_.load()) return 0;
            const ssize_t r = ::read(inFd_, buffer + got, length - got);
            if (r > 0) {
                got += static_cast<size_t>(r);
                continue;
            }
            if (r == 0) {
                // A FIFO nobody has opened for writing reads as end of file, so this is tolerated
                // only before the first byte of the first message, for 1000 pauses of 5 ms. The
                // 1001st, or an end of file later on, means the peer is gone.
                if (!header || got > 0 || gotFirst || ++endOfFileCount > kEndOfFileTolerance) return -1;
                if (!pause(kInfoPause)) return 0;
                continue;
            }
            if (errno == EINTR) continue;
            // A writer is connected but has sent nothing more, so the thread sleeps in poll
            // instead of spinning.
            if (errno == EAGAIN) {
                if (!waitReadable()) return 0;
                continue;
            }
            return -2;
        }
        return 1;
    };

    while (running_.load() && open_.load()) {
        uint8_t info[kInfoSize];
        int r = readExactly(info, kInfoSize, true);
        if (r == -2) {
            Log(40, "Error in reading packet info from the pipe %i, errno = %i", inFd_, errno);
            // The notice is queued before ClosePipes clears open_, so a caller of Read gets the
            // notice before it can get -4. ClosePipes leaves inFd_ alone here, because
            // readerActive_ is still set.
            queueNotice("Error in reading data from the pipe");
            ClosePipes();
            break;
        }
        if (r == 0) break;
        uint32_t header[3];
        std::memcpy(header, info, sizeof(header));
        // The size comes from the peer and is checked before the buffer is allocated, which bounds
        // one message to kMaxMessageSize bytes.
        if (r < 0 || header[2] == 0 || header[2] > kMaxMessageSize) {
            closed = true;
            break;
        }
        std::vector<uint8_t> data(header[2]);
        r = readExactly(data.data(), data.size(), false);
        if (r == -2) {
            Log(40, "Error in reading packet buffer from the pipe %i, errno = %i", inFd_, errno);
            queueNotice("Error in reading data from the pipe");
            ClosePipes();
            break;
        }
        if (r == 0) break;
        if (r < 0) {
            closed = true;
            break;
        }
        gotFirst = true;
        CommBridgeMessage message;
        message.type = header[0];
        message.id = header[1];
        // The text ends at the first NUL, whatever size was announced: a 6-byte body "ab", NUL,
        // "cd", NUL gives data "ab" and size 3. A body without NUL is taken whole.
        const auto nul = std::find(data.begin(), data.end(), uint8_t{0});
        message.data.assign(data.begin(), nul);
        message.size = static_cast<uint32_t>(message.data.size() + 1);
        queueMessage(std::move(message));
    }
    if (closed) {
        Log(30, "Pipe %i is closed on other end or is invalid", inFd_);
        queueNotice("Pipe is closed on other end or is invalid");
        ClosePipes();
    }
    // Reached on each way out of the loop, so the reader's own descriptor is closed by the thread
    // that was reading it.
    closeInFromReader();
}

void CommBridge::queueMessage(CommBridgeMessage message) {
    std::lock_guard<std::mutex> queue(QueueLock());
    queue_.push_back(std::move(message));
}

void CommBridge::queueNotice(const char* text) {
    CommBridgeMessage notice;
    notice.type = kNoticeType;
    notice.id = kDefaultId;
    notice.data = text;
    notice.size = static_cast<uint32_t>(notice.data.size() + 1);
    queueMessage(std::move(notice));
}

void CommBridge::closeInFromReader() {
    // Closing and clearing readerActive_ happen under one lock, so ClosePipes finds either a live
    // reader to wake or no reader and a descriptor it may close itself.
    std::lock_guard<std::mutex> in(inMutex_);
    if (inFd_ >= 0) Log(10, "Closing inPipe %i", inFd_);
    CloseFd(inFd_);
    readerActive_ = false;
}

void CommBridge::wakeReader() {
    if (wakeFd_ < 0) return;
    const uint64_t one = 1;
    // The result can be ignored: the write would fail with EAGAIN only when the counter is nearly
    // full, and then the eventfd is readable anyway.
    [[maybe_unused]] ssize_t w = ::write(wakeFd_, &one, sizeof(one));
}

// The caller holds lock_, so no write is using the descriptor.
void CommBridge::closeOutLocked() {
    if (outFd_ >= 0) Log(10, "Closing outPipe %i", outFd_);
    CloseFd(outFd_);
}

// May be called repeatedly and from the reader thread. lock_ and inMutex_ are taken one after the
// other, not nested, and lock_ is not recursive, so a caller must not hold it.
bool CommBridge::ClosePipes() {
    open_ = false;
    {
        // A write in progress sees the open flag cleared and gives up soon.
        std::lock_guard<std::mutex> writing(lock_);
        closeOutLocked();
    }
    std::lock_guard<std::mutex> in(inMutex_);
    if (readerActive_.load()) {
        // The reader may be inside read(): it closes its descriptor itself when it ends.
        wakeReader();
    } else {
        if (inFd_ >= 0) Log(10, "Closing inPipe %i", inFd_);
        CloseFd(inFd_);
    }
    return true;
}

int32_t CommBridge::closeBridge() {
    Log(10, "Inside closeBridge");
    // Stop flag, wake through ClosePipes, then join: joining first could wait forever on a reader
    // asleep in poll. It must not run on the reader thread, which would be joining itself.
    running_ = false;
    ClosePipes();
    Log(10, "All pipes closed properly");
    std::lock_guard<std::mutex> threads(threadMutex_);
    if (OOBEUtils::ThreadIsRunning(&readerThread_)) {
        int error = 0;
        if (!OOBEUtils::ThreadJoin(&readerThread_, &error)) {
            Log(40, "pthread_join failed with return code %i", error);
            return -3;
        }
    }
    OOBEUtils::ThreadHandleReset(&readerThread_);
    return 0;
}

int32_t CommBridge::Read(CommBridgeMessage& message) {
    std::lock_guard<std::mutex> queue(QueueLock());
    // The queue is looked at before the open flag, so messages that arrived before a closing are
    // still handed out; only then does the answer become -4.
    if (queue_.empty()) {
        message.type = kEmptyType;
        message.id = kDefaultId;
        message.size = 0;
        message.data.clear();
        return open_.load() ? 1 : -4;
    }
    message = std::move(queue_.front());
    queue_.pop_front();
    return 0;
}

// Returns 0 when sent, -1 on failure or a closed bridge, 3 when the rounds run out. length must be
// above 0. A partial write moves done forward: after 65536 of 100000 bytes the next round starts
// at byte 65536.
int32_t CommBridge::writeAll(const void* buffer, size_t length) {
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    size_t done = 0;
    for (int attempt = 0; attempt < kWriteAttempts; ++attempt) {
        if (!open_.load()) return -1;
        const ssize_t w = ::write(outFd_, bytes + done, length - done);
        if (w > 0) {
            done += static_cast<size_t>(w);
            if (done == length) return 0;
        } else if (w == 0) {
            Log(40, "Aborting write on pipe %i , pipe closed on other end.", outFd_);
            // With SIGPIPE ignored since the opening, a vanished reader shows up as EPIPE and ends
            // here instead of killing the process.
            return -1;
        } else if (errno != EAGAIN && errno != EINTR) {
            Log(40, "Aborting write on pipe %i , errno: %i", outFd_, errno);
            return -1;
        }
        // Room in the pipe ends the pause early.
        struct pollfd out {outFd_, POLLOUT, 0};
        ::poll(&out, 1, kWriteStepMs);
    }
    Log(40, "Aborting write on pipe %i , max tries exceeded", outFd_);
    return 3;
}

int32_t CommBridge::Write(const CommBridgeMessage& message) {
    std::unique_lock<std::mutex> guard(lock_);
    if (!open_.load()) {
        Log(40, "Pipe %i not initialized, aborting write.", outFd_);
        return -4;
    }
    // The closing NUL counts: 409599 characters make exactly 409600 and pass, one more is refused
    // before a byte is sent. The size field of message is not used.
    const size_t size = message.data.size() + 1;
    if (size > kMaxMessageSize) {
        Log(40, "Data size %i is larger than max buffer size, aborting write.", static_cast<int>(size));
        return 2;
    }
    if (outFd_ == -1) {
        Log(40, "Out pipe handle is invalid, aborting write.");
        return -1;
    }
    const uint32_t header[3] = {message.type, message.id, static_cast<uint32_t>(size)};
    auto fail = [&](const char* format, int code) {
        Log(40, format, code);
        queueNotice("Error in sending the data to the pipe");
        // ClosePipes takes lock_ again, so keeping it here would deadlock.
        guard.unlock();
        ClosePipes();
        return -1;
    };
    int32_t r = writeAll(header, sizeof(header));
    if (r < 0) return fail("Writing info packet to pipe failed with error code %i", r);
    // Twelve bytes are below PIPE_BUF, so a non-blocking write takes the whole header or nothing.
    // After a time-out the stream still stands between two messages, and the connection can stay
    // open.
    if (r == 3) {
        Log(40, "Writing info packet to pipe failed with error code %i", r);
        return 3;
    }
    std::vector<char> body(message.data.begin(), message.data.end());
    body.push_back('\0');
    r = writeAll(body.data(), body.size());
    // Here a time-out also ends the connection: the peer already has the header and would take the
    // next message's bytes as the rest of this body.
    if (r != 0) return fail("Writing data packet to pipe failed with error code %i", r);
    return 0;
}
