/*
 * Runs programs as root and talks to a root helper over a Unix socket. CurrentMode chooses between
 * spawning directly and going through pkexec, and PrivilegedCommand turns that choice into the
 * command line that Authorize and StartPrivileged spawn. BlessHelper tries ConnectHelper first
 * and, when that fails, starts the helper and keeps trying until it answers or the wait is used
 * up. It closes its own connections, so a caller then calls ConnectHelper for a descriptor to hand
 * to SendFrame and ReceiveFrame.
 */
#include "platform/elevation/Elevation.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/folders/Profile.h"
#include "platform/homefiles/HeldFolder.h"
#include "platform/homefiles/HomeFiles.h"
#include "platform/homefiles/ShownPath.h"
#include "platform/process/Spawn.h"

namespace lumaris::platform::elevation {

namespace {

constexpr const char* kHelperName = "/Library/PrivilegedHelperTools/com.orvex.oqw.installer.v2";
// 16777216 bytes. The bound covers the text without its four length bytes and applies to sending
// and receiving alike; a text of exactly this size passes.
constexpr uint32_t kMaxFrame = 16u << 20;
// pkexec's exit code when the prompt was dismissed, and when it was refused.
constexpr int kPkexecDismissed = 126;
constexpr int kPkexecNotAuthorized = 127;

const Json::Value& HelperKeys() { return Profile::Current()->Raw()["helperTool"]; }

std::string HelperExecutable() {
    const Json::Value& keys = HelperKeys();
    // isObject is asked first because jsoncpp throws when a member is looked up in a value that is
    // neither an object nor null.
    if (keys.isObject() && keys["executable"].isString()) return keys["executable"].asString();
    return Profile::Current()->SystemPath(kHelperName);
}

std::vector<std::string> HelperArguments() {
    std::vector<std::string> args;
    const Json::Value& keys = HelperKeys();
    if (keys.isObject() && keys["arguments"].isArray()) {
        // Entries that are not texts are dropped without an error: ["-v", 3, "x"] gives -v and x.
        for (const auto& a : keys["arguments"])
            if (a.isString()) args.push_back(a.asString());
    }
    return args;
}

// The command line that runs argv as root in the current mode.
std::vector<std::string> PrivilegedCommand(const std::vector<std::string>& argv) {
    if (CurrentMode() == Mode::Direct) return argv;
    // pkexec gives its program a minimal environment, so the variable has to travel as an argument
    // of env. {"/bin/true"} becomes pkexec /usr/bin/env LUMARIS_PLATFORM_PROFILE=/tmp/p.json
    // /bin/true; with the variable unset, env is given the program alone.
    std::vector<std::string> command = {ToolPath("pkexec", "/usr/bin/pkexec"), "/usr/bin/env"};
    if (const char* profile = std::getenv("LUMARIS_PLATFORM_PROFILE"))
        command.push_back(std::string("LUMARIS_PLATFORM_PROFILE=") + profile);
    command.insert(command.end(), argv.begin(), argv.end());
    return command;
}

bool WaitFor(int fd, short events, int timeoutMs) {
    struct pollfd p {fd, events, 0};
    for (;;) {
        const int r = ::poll(&p, 1, timeoutMs);
        if (r < 0 && errno == EINTR) continue;
        // poll also reports hang-ups and errors that were not asked for, so true means that the
        // next recv will not block, not that bytes have arrived.
        return r > 0;
    }
}

}  // namespace

Mode CurrentMode() {
    const Json::Value& value = Profile::Current()->Raw()["elevation"];
    if (value.isString()) {
        if (value.asString() == "direct") return Mode::Direct;
        if (value.asString() == "pkexec") return Mode::Pkexec;
    }
    // Also reached when the key holds a text other than the two above.
    return ::geteuid() == 0 ? Mode::Direct : Mode::Pkexec;
}

int32_t Authorize() {
    if (CurrentMode() == Mode::Direct) return kAuthorizationSuccess;
    SpawnOptions options;
    options.stdinFromNull = true;
    // /bin/true has no effect and exits with 0, so another status comes from what runs in front of
    // it: 126 becomes -60006 and 127 becomes -60005.
    const Spawned spawned = SpawnProgram(PrivilegedCommand({"/bin/true"}), options);
    int raw = 0;
    if (!spawned.ok() || !WaitForProgram(spawned.pid, raw) || !WIFEXITED(raw)) return kAuthorizationToolExecuteFailure;
    const int status = WEXITSTATUS(raw);
    if (status == 0) return kAuthorizationSuccess;
    if (status == kPkexecDismissed) return kAuthorizationCanceled;
    if (status == kPkexecNotAuthorized) return kAuthorizationDenied;
    return kAuthorizationToolExecuteFailure;
}

int32_t StartPrivileged(const std::vector<std::string>& argv) {
    if (argv.empty()) return kAuthorizationToolExecuteFailure;
    SpawnOptions options;
    options.stdinFromNull = true;
    const Spawned spawned = SpawnProgram(PrivilegedCommand(argv), options);
    if (!spawned.ok()) return kAuthorizationToolExecuteFailure;
    ReapInBackground(spawned.pid);
    // Success means that the first program of the command was spawned. Its exit status is not
    // looked at, so a prompt dismissed later still counts as success here.
    return kAuthorizationSuccess;
}

std::string HelperSocketPath() {
    const Json::Value& keys = HelperKeys();
    if (keys.isObject() && keys["socket"].isString()) return keys["socket"].asString();
    return Profile::Current()->SystemPath(std::string(kHelperName) + ".socket");
}

int ConnectHelper(std::string* why) {
    const std::string path = HelperSocketPath();
    auto refuse = [&](const std::string& reason) {
        if (why) *why = "Cannot reach the helper's socket " + homefiles::ShownPath(path) + ": " + reason;
        return -1;
    };
    const size_t slash = path.find_last_of('/');
    if (path.empty() || path[0] != '/' || slash == std::string::npos || slash + 1 == path.size())
        return refuse("not an absolute path to a socket");
    // The socket's folder is reached by the walks and held; the socket is named inside the held folder
    // through its descriptor, so nothing on its path is looked up again.
    std::string walkWhy;
    // "/run/h.sock" splits into the folder "/run" and the name "h.sock". For "/h.sock" the slash
    // is at 0 and the substring would be empty, hence the explicit "/".
    const auto folder = homefiles::HeldFolder::Open(slash == 0 ? "/" : path.substr(0, slash), {}, &walkWhy);
    if (!folder.ok()) return refuse(walkWhy.empty() ? std::strerror(errno) : walkWhy);
    struct stat held {};
    // The owner is asked of the descriptor, not the path, so it is that of the very folder used
    // below.
    if (::fstat(folder.fd(), &held) != 0) return refuse(std::strerror(errno));
    // A socket in another user's folder may be that user's choice of listener.
    if (folder.person() || (held.st_uid != 0 && held.st_uid != ::geteuid()))
        return refuse("its folder is " + homefiles::OwnerWord(held.st_uid) + ", neither root's nor this user's");
    const std::string name = path.substr(slash + 1);
    struct stat st {};
    if (!folder.Stat(name, st)) return refuse(errno == ENOENT ? "nothing listens there" : std::strerror(errno));
    if (!S_ISSOCK(st.st_mode)) return refuse("not a socket");
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) return refuse("a socket of " + homefiles::OwnerWord(st.st_uid));
    // For descriptor 7 and the name h.sock this is "/proc/self/fd/7/h.sock", 22 characters however
    // deep the folder lies. The folder must stay open until connect has run.
    const std::string viaHeld = "/proc/self/fd/" + std::to_string(folder.fd()) + "/" + name;
    struct sockaddr_un address {};
    // A length equal to the array's size is refused too, which leaves room for the terminating
    // null copied below.
    if (viaHeld.size() >= sizeof(address.sun_path)) return refuse("its name is too long for a socket");
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, viaHeld.c_str(), viaHeld.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return refuse(std::strerror(errno));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        // Saved before close, which may overwrite errno.
        const int error = errno;
        ::close(fd);
        return refuse(error == ECONNREFUSED ? "nothing listens there" : std::strerror(error));
    }
    // Only a helper that runs as root is trusted with requests.
    struct ucred peer {};
    socklen_t length = sizeof(peer);
    // The kernel supplies these credentials, not the peer, and they are checked before the
    // descriptor leaves this method. The caller owns the returned descriptor and has to close it.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != 0) {
        ::close(fd);
        return refuse("its listener does not run as root (uid " + std::to_string(peer.uid) + ")");
    }
    return fd;
}

bool BlessHelper(std::chrono::milliseconds wait) {
    int fd = ConnectHelper();
    if (fd >= 0) {
        ::close(fd);
        return true;
    }
    std::vector<std::string> argv = {HelperExecutable()};
    for (auto& a : HelperArguments())
        argv.push_back(std::move(a));
    if (StartPrivileged(argv) != kAuthorizationSuccess) return false;
    const auto step = std::chrono::milliseconds(20);
    // Counts the sleeps, not the time spent connecting. The comparison includes the end, so a wait
    // of 0 still gives one try after the start, and 5000 gives up to 251.
    for (auto waited = std::chrono::milliseconds(0); waited <= wait; waited += step) {
        fd = ConnectHelper();
        if (fd >= 0) {
            ::close(fd);
            return true;
        }
        std::this_thread::sleep_for(step);
    }
    return false;
}

bool SendFrame(int fd, const std::string& text) {
    if (text.size() > kMaxFrame) return false;
    const uint32_t length = static_cast<uint32_t>(text.size());
    std::string frame(reinterpret_cast<const char*>(&length), sizeof(length));
    frame += text;
    size_t done = 0;
    while (done < frame.size()) {
        // MSG_NOSIGNAL makes a closed peer an ordinary error instead of a SIGPIPE that would end
        // the process. send may take part of the frame, hence the loop over the rest.
        const ssize_t w = ::send(fd, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        done += static_cast<size_t>(w);
    }
    return true;
}

FrameResult ReceiveFrame(int fd, std::string& text, std::chrono::milliseconds timeout) {
    // One deadline covers the length and the body together, so a slow peer cannot gain a fresh
    // timeout with each piece.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto receive = [&](char* buffer, size_t length) -> FrameResult {
        size_t got = 0;
        while (got < length) {
            int waitMs = -1;
            if (timeout.count() >= 0) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now());
                // Checked before poll, so a timeout of 0 ends here even when bytes are waiting.
                if (left.count() <= 0) return FrameResult::TimedOut;
                waitMs = static_cast<int>(left.count());
            }
            if (!WaitFor(fd, POLLIN, waitMs)) return FrameResult::TimedOut;
            const ssize_t r = ::recv(fd, buffer + got, length - got, 0);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return FrameResult::Failed;
            got += static_cast<size_t>(r);
        }
        return FrameResult::Ok;
    };
    uint32_t length = 0;
    FrameResult r = receive(reinterpret_cast<char*>(&length), sizeof(length));
    if (r != FrameResult::Ok) return r;
    // Refused before the body is allocated, so a peer's number cannot demand up to 4 GiB of
    // memory.
    if (length > kMaxFrame) return FrameResult::Failed;
    std::string body(length, '\0');
    r = receive(body.data(), body.size());
    // The caller's text changes on Ok alone. A length of 0 needs no further read and gives an
    // empty text.
    if (r == FrameResult::Ok) text = std::move(body);
    return r;
}

}  // namespace lumaris::platform::elevation
