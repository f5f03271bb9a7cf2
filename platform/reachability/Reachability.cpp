/*
 * Turns the kernel's default routes and link states into one flag word, once on request or for as
 * long as a watch lives. A one-off read goes through the /proc tables. A watch holds a subscribed
 * netlink socket purely as a wake-up signal; news from the kernel leads to a complete dump over a
 * second, short-lived socket. Both ways end in DeriveFlags and so share one rule. The watch waits
 * for one event at a time and re-arms after handling it, which keeps callbacks from overlapping.
 */
#include "platform/reachability/Reachability.h"

#include <fcntl.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/dispatch/Pool.h"
#include "platform/reachability/Netlink.h"
#include "platform/reachability/Routes.h"

namespace lumaris::platform::reachability {
namespace {

constexpr uint32_t kGroups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE |
                             RTMGRP_IPV6_ROUTE;

std::mutex gHooksMutex;
TestHooks gHooks;

TestHooks Hooks() {
    std::lock_guard lock(gHooksMutex);
    return gHooks;
}

int OpenRouteSocket() {
    return ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
}

// nl_pid stays 0, which lets the kernel pick a unique address, so a watch socket and a dump socket
// can be open in one process together. With groups 0 no broadcasts arrive.
bool Bind(int fd, uint32_t groups) {
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = groups;
    return ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
}

// One datagram from the kernel into buffer; its length, 0 for a datagram from anyone else or a
// cut one, -1 on failure (errno set).
ssize_t ReceiveFromKernel(int fd, std::array<char, 65536>& buffer, int flags) {
    sockaddr_nl sender{};
    iovec io{buffer.data(), buffer.size()};
    msghdr message{};
    message.msg_name = &sender;
    message.msg_namelen = sizeof sender;
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    ssize_t n = ::recvmsg(fd, &message, flags);
    if (n < 0) return -1;
    if (!netlink::FromKernel(sender, message.msg_namelen) || (message.msg_flags & MSG_TRUNC)) return 0;
    return n;
}

bool Request(int fd, uint16_t type, unsigned char family, uint32_t sequence) {
    struct {
        nlmsghdr header;
        union {
            ifinfomsg link;
            rtmsg route;
        } body;
    } request{};
    // The length covers the header and the body in use, not the whole union: 16 + 16 = 32 bytes
    // for links, 16 + 12 = 28 for routes. sendto sends exactly that many.
    request.header.nlmsg_len = NLMSG_LENGTH(type == RTM_GETLINK ? sizeof(ifinfomsg) : sizeof(rtmsg));
    request.header.nlmsg_type = type;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = sequence;
    if (type == RTM_GETLINK)
        request.body.link.ifi_family = family;
    else
        request.body.route.rtm_family = family;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    return ::sendto(fd, &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
           static_cast<ssize_t>(request.header.nlmsg_len);
}

// The links and default routes now, asked of the kernel on a socket of its own.
std::optional<uint32_t> DumpFlags(std::error_code& error) {
    int fd = OpenRouteSocket();
    if (fd < 0 || !Bind(fd, 0)) {
        error.assign(errno, std::system_category());
        if (fd >= 0) ::close(fd);
        return std::nullopt;
    }
    timeval guard{5, 0};  // a kernel that never answers must not hold the caller for ever
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    netlink::Tables tables;
    auto buffer = std::make_unique<std::array<char, 65536>>();
    const std::pair<uint16_t, unsigned char> requests[] = {
        {RTM_GETLINK, AF_UNSPEC}, {RTM_GETROUTE, AF_INET}, {RTM_GETROUTE, AF_INET6}};
    uint32_t sequence = 1;
    bool ok = true;
    for (auto [type, family] : requests) {
        if (!Request(fd, type, family, sequence++)) {
            ok = false;
            break;
        }
        netlink::BatchEnd end = netlink::BatchEnd::More;
        while (ok && end == netlink::BatchEnd::More) {
            // A length of 0 is a datagram to ignore: end stays More and the loop receives again. A
            // timeout comes back as -1 and ends the dump.
            ssize_t n = ReceiveFromKernel(fd, *buffer, 0);
            if (n < 0) ok = false;
            if (n > 0) end = netlink::ParseBatch(buffer->data(), static_cast<size_t>(n), tables);
        }
        // An IPv6 dump fails where IPv6 is off; the other tables still count.
        if (end == netlink::BatchEnd::Error && family != AF_INET6) ok = false;
        if (!ok) break;
    }
    if (!ok) error.assign(errno ? errno : EPROTO, std::system_category());
    ::close(fd);
    if (!ok) return std::nullopt;
    std::vector<RouteEntry> entries;
    for (const auto& route : tables.defaultRoutes) {
        // Joined by interface index once all dumps are in. A route through index 7 with no link 7
        // in the table gets no flags, and DeriveFlags counts it as present but unusable.
        auto link = tables.linkFlags.find(route.interfaceIndex);
        entries.push_back({link == tables.linkFlags.end() ? std::nullopt : std::optional<uint32_t>(link->second),
                           route.viaGateway});
    }
    return DeriveFlags(entries);
}

}  // namespace

// Adds bits for each usable route, so one is enough and the bits of several mix: a gateway route
// plus a direct one give 0x2 | 0x20000 = 0x20002.
uint32_t DeriveFlags(const std::vector<RouteEntry>& defaultRoutes) {
    uint32_t flags = 0;
    for (const auto& route : defaultRoutes) {
        if (!route.interfaceFlags) continue;
        const uint32_t f = *route.interfaceFlags;
        if ((f & IFF_UP) && (f & IFF_RUNNING) && !(f & IFF_LOOPBACK)) {
            flags |= kReachable;
            if (!route.viaGateway) flags |= kIsDirect;
        }
    }
    if (!(flags & kReachable) && !defaultRoutes.empty()) flags = kConnectionRequired;
    return flags;
}

std::optional<uint32_t> ReadFlags() {
    if (auto hook = Hooks().readFlags) return hook();
    auto routes = ReadDefaultRoutes();
    if (!routes) return std::nullopt;
    std::vector<RouteEntry> entries;
    for (const auto& route : *routes) entries.push_back({InterfaceFlags(route.interface), route.viaGateway});
    return DeriveFlags(entries);
}

void SetTestHooks(TestHooks hooks) {
    std::lock_guard lock(gHooksMutex);
    gHooks = std::move(hooks);
}

// Owned jointly by the Watcher and the handler of the pending wait, so it must be held by a
// shared_ptr before arm() runs. The mutex guards the descriptor and the stop and callback
// bookkeeping; flags is atomic so that flags() need not wait behind a dump.
struct Watcher::Core : std::enable_shared_from_this<Watcher::Core> {
    Core(dispatch::Pool& p, int fd, Callback cb) : pool(p), descriptor(p.context(), fd), callback(std::move(cb)) {}

    dispatch::Pool& pool;
    std::mutex mutex;
    std::condition_variable idle;
    boost::asio::posix::stream_descriptor descriptor;
    Callback callback;
    std::atomic<uint32_t> flags{0};
    bool stopped = false;
    // 0 or 1, since the next wait is armed after the callback returns.
    int running = 0;
    std::thread::id runner;

    // Under the mutex.
    void arm() {
        descriptor.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                              [self = shared_from_this()](const boost::system::error_code& error) {
                                  self->pool.wrap([self, error] { self->onReadable(error); })();
                              });
    }

    // Reads every waiting datagram; true when one of them came from the kernel (or some were lost).
    bool drain() {
        auto buffer = std::make_unique<std::array<char, 65536>>();
        bool changed = false;
        for (;;) {
            ssize_t n = ReceiveFromKernel(descriptor.native_handle(), *buffer, MSG_DONTWAIT);
            if (n > 0) changed = true;
            if (n < 0) {
                // The receive queue overflowed and the kernel dropped notices. A route change may
                // be among them, so this counts as one, and the full dump makes up for the loss.
                if (errno == ENOBUFS) {
                    changed = true;
                    continue;
                }
                if (errno == EINTR) continue;
                return changed;
            }
        }
    }

    void onReadable(const boost::system::error_code& error) {
        std::unique_lock lock(mutex);
        // A handler may already be queued when stop() closes the descriptor, so stopped is checked
        // as well as the abort code.
        if (stopped || error == boost::asio::error::operation_aborted) return;
        // The queue is emptied before the dump, so a change that comes during the dump leaves the
        // socket readable and triggers another round.
        if (!error && drain()) {
            std::error_code dumpError;
            auto fresh = DumpFlags(dumpError);
            // The new value is stored before the callback, so flags() called from it agrees with
            // its argument. An unchanged word, say 0x2 again after an address was added, calls
            // nothing; a failed dump keeps the old value.
            if (fresh && flags.exchange(*fresh) != *fresh) {
                ++running;
                runner = std::this_thread::get_id();
                // Unlocked so the callback may destroy the Watcher, whose stop() takes this mutex.
                // The handler's own reference keeps the core alive meanwhile.
                lock.unlock();
                // A throw must not skip the bookkeeping below, or stop() would wait for ever on
                // running.
                try {
                    callback(*fresh);
                } catch (...) {
                }
                lock.lock();
                --running;
                runner = {};
                idle.notify_all();
                if (stopped) return;
            }
        }
        arm();
    }

    void stop() {
        std::unique_lock lock(mutex);
        stopped = true;
        boost::system::error_code ignored;
        descriptor.close(ignored);
        // Called from inside the callback, this must not wait for itself. Otherwise the wait
        // releases the mutex, which onReadable needs to finish.
        if (runner != std::this_thread::get_id()) idle.wait(lock, [this] { return running == 0; });
    }
};

Watcher::Watcher(std::shared_ptr<Core> core) : core_(std::move(core)) {}

Watcher::~Watcher() {
    core_->stop();
}

uint32_t Watcher::flags() const {
    return core_->flags.load();
}

std::unique_ptr<Watcher> Watcher::Start(Callback callback, std::error_code& error) {
    return Start(std::move(callback), error, dispatch::Pool::global());
}

std::unique_ptr<Watcher> Watcher::Start(Callback callback, std::error_code& error, dispatch::Pool& pool) {
    error.clear();
    auto open = Hooks().openSocket;
    // Cleared so that a hook returning -1 without setting errno is reported as EBADF, not as some
    // earlier error.
    errno = 0;
    int fd = open ? open() : OpenRouteSocket();
    if (fd < 0 || !Bind(fd, kGroups) || ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
        error.assign(errno ? errno : EBADF, std::system_category());
        if (fd >= 0) ::close(fd);
        return nullptr;
    }
    // Read after the subscription above: a change between this dump and arm() stays queued on fd
    // and wakes the first wait.
    auto initial = DumpFlags(error);
    if (!initial) {
        ::close(fd);
        return nullptr;
    }
    auto core = std::make_shared<Core>(pool, fd, std::move(callback));
    core->flags.store(*initial);
    {
        std::lock_guard lock(core->mutex);
        core->arm();
    }
    return std::unique_ptr<Watcher>(new Watcher(std::move(core)));
}

}  // namespace lumaris::platform::reachability
