// Test double of the privileged helper tool: a root daemon on a Unix socket.
//
//   helpertool --script=<file.json>
//
// Script keys: socket (path to listen on), record (each request is appended as one line),
// pidFile (this daemon's pid), startedFile (pid of every process it starts, one a line),
// answers (in turn, the last one repeats): "success" starts the request's processPath with its
// cmdArgs when the path is in "allowed" (else answers Fail with errCode 13) and answers Success
// with retCode 0; "fail" answers Fail with errCode 5; "SUCCESS" and "success-lower" answer that word
// in upper or lower case without starting anything; "silent" answers nothing.
//
// Frames are a little-endian u32 byte count and the text. Only peers running as root or as the
// profile's console user are served (SO_PEERCRED).
#include <json/json.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <pugixml.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/folders/Profile.h"
#include "platform/ownfiles/ProgramStart.h"

namespace {

bool ReadAll(int fd, char* buffer, size_t length) {
    size_t got = 0;
    while (got < length) {
        const ssize_t r = ::recv(fd, buffer + got, length - got, 0);
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

bool ReadFrame(int fd, std::string& text) {
    uint32_t length = 0;
    if (!ReadAll(fd, reinterpret_cast<char*>(&length), sizeof(length)) || length > (16u << 20)) return false;
    text.assign(length, '\0');
    return ReadAll(fd, text.data(), length);
}

void WriteFrame(int fd, const std::string& text) {
    const uint32_t length = static_cast<uint32_t>(text.size());
    std::string frame(reinterpret_cast<const char*>(&length), sizeof(length));
    frame += text;
    [[maybe_unused]] ssize_t w = ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
}

void Append(const std::string& path, const std::string& line) {
    if (path.empty()) return;
    std::ofstream out(path, std::ios::app);
    out << line << "\n";
}

pid_t Start(const std::string& path, const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execv(path.c_str(), argv.data());
        ::_exit(127);
    }
    return pid;
}

}  // namespace

int main(int argc, char** argv) {
    lumaris::platform::ownfiles::StartProgram();
    std::string scriptPath;
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--script=", 9) == 0) scriptPath = argv[i] + 9;
    std::ifstream in(scriptPath);
    Json::Value script;
    if (!(in >> script)) {
        std::fprintf(stderr, "helpertool: cannot read the script\n");
        return 2;
    }
    std::set<std::string> allowed;
    for (const auto& a : script["allowed"])
        allowed.insert(a.asString());
    std::vector<std::string> answers;
    for (const auto& a : script["answers"])
        answers.push_back(a.asString());
    if (answers.empty()) answers.push_back("success");
    std::set<uid_t> peers = {0};
    const auto user = lumaris::platform::Profile::Current()->GetConsoleUser();
    if (user) peers.insert(user->uid);

    const std::string socketPath = script["socket"].asString();
    struct sockaddr_un address {};
    if (socketPath.size() >= sizeof(address.sun_path)) return 2;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        std::fprintf(stderr, "helpertool: cannot listen on %s\n", socketPath.c_str());
        return 3;  // another instance serves the socket
    }
    ::chmod(socketPath.c_str(), 0666);
    ::signal(SIGCHLD, SIG_IGN);  // started processes are not waited for
    ::signal(SIGPIPE, SIG_IGN);
    // The pid is on record before anyone can connect: a test that reached the socket can stop us.
    Append(script["pidFile"].asString(), std::to_string(::getpid()));
    ::listen(listener, 8);

    size_t turn = 0;
    for (;;) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        struct ucred peer {};
        socklen_t length = sizeof(peer);
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peers.count(peer.uid) == 0) {
            ::close(fd);
            continue;
        }
        std::string request;
        while (ReadFrame(fd, request)) {
            Append(script["record"].asString(), request);
            const std::string answer = answers[std::min(turn++, answers.size() - 1)];
            if (answer == "silent") continue;
            if (answer == "fail") {
                WriteFrame(fd, "<output><result>Fail</result><errCode>5</errCode></output>");
                continue;
            }
            if (answer == "SUCCESS" || answer == "success-lower") {
                WriteFrame(fd, answer == "SUCCESS" ? "<output><result>SUCCESS</result><retCode>0</retCode></output>"
                                                   : "<output><result>success</result><retCode>0</retCode></output>");
                continue;
            }
            pugi::xml_document doc;
            doc.load_string(request.c_str());
            const pugi::xml_node args = doc.select_node("/action/actionArgs").node();
            const std::string path = args.child("processPath").text().as_string();
            if (doc.select_node("/action/actionType").node().text().as_string() != std::string("createProcess") ||
                allowed.count(path) == 0) {
                WriteFrame(fd, "<output><result>Fail</result><errCode>13</errCode></output>");
                continue;
            }
            std::vector<std::string> cmdArgs;
            for (const auto& arg : args.child("cmdArgs").children("cmdArg"))
                cmdArgs.push_back(arg.text().as_string());
            const pid_t pid = Start(path, cmdArgs);
            if (pid < 0) {
                WriteFrame(fd, "<output><result>Fail</result><errCode>11</errCode></output>");
                continue;
            }
            Append(script["startedFile"].asString(), std::to_string(pid));
            WriteFrame(fd, "<output><result>Success</result><retCode>0</retCode></output>");
        }
        ::close(fd);
    }
}
