#pragma once
// Administrator rights and the privileged helper tool.
//
// Profile keys:
//   elevation   "direct": this process is root and starts privileged programs itself;
//               "pkexec": they run through the profile's tools entry "pkexec" (/usr/bin/pkexec),
//               with an argument vector (never a shell) and LUMARIS_PLATFORM_PROFILE passed on
//               through /usr/bin/env. Default: "direct" for root, else "pkexec".
//   helperTool  {socket, executable, arguments}: the helper tool's Unix socket
//               (<systemRoot>/Library/PrivilegedHelperTools/com.orvex.oqw.installer.v2.socket) and
//               the program that serves it (same path without ".socket"), started as root with the
//               arguments when blessing finds the socket silent.
//
// The helper speaks length-framed text: a little-endian u32 byte count, then the bytes. Only a
// helper running as root is talked to.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace lumaris::platform::elevation {

// Results in the system's authorization codes.
constexpr int32_t kAuthorizationSuccess = 0;
constexpr int32_t kAuthorizationDenied = -60005;
constexpr int32_t kAuthorizationCanceled = -60006;
constexpr int32_t kAuthorizationToolExecuteFailure = -60031;

enum class Mode { Direct, Pkexec };
Mode CurrentMode();

// Confirms that privileged programs can be started, showing the administrator prompt under pkexec
// (a prompt dismissed there is kAuthorizationCanceled).
int32_t Authorize();

// Starts argv[0] (a path) with its arguments as root without waiting for it.
int32_t StartPrivileged(const std::vector<std::string>& argv);

std::string HelperSocketPath();

// Makes sure the helper answers: when its socket is silent, starts the helper as root and waits up
// to `wait` for the socket to answer. True when it answers.
bool BlessHelper(std::chrono::milliseconds wait = std::chrono::milliseconds(5000));

// A connection to the helper whose peer is root, its socket reached through its held folder (a
// socket of root's or this process's user's); -1 when there is none, why (when given) saying why.
int ConnectHelper(std::string* why = nullptr);

enum class FrameResult { Ok, TimedOut, Failed };
bool SendFrame(int fd, const std::string& text);
// timeout < 0 waits without limit.
FrameResult ReceiveFrame(int fd, std::string& text, std::chrono::milliseconds timeout);

}  // namespace lumaris::platform::elevation
