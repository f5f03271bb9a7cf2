// The fake ingest service as a program: listens on 127.0.0.1 until SIGTERM or SIGINT, writes one
// JSON line per request to standard output (and to --log), and plays the given answers in order,
// then 200.
//
//   fake_ingest [--port N] [--port-file F] [--log F] [--cert PEM --key PEM] [--answer ANSWER]...
//
// --cert/--key: HTTPS with that certificate (further certificates in the file form the chain).
// ANSWER: "503", "429,Retry-After:40,x-request-id:r1", "200,delay=500", "hang", "close".
#include <signal.h>

#include <atomic>
#include <csignal>
#include <memory>
#include <thread>
#include <vector>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "platform/ownfiles/ProgramStart.h"
#include "testing/fixtures/ingest/FakeIngestServer.h"

namespace {

int Usage() {
    std::cerr << "usage: fake_ingest [--port N] [--port-file F] [--log F] [--cert PEM --key PEM] [--answer ANSWER]...\n";
    return 2;
}

bool ReadFile(const std::string& path, std::string& text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream out;
    out << in.rdbuf();
    text = out.str();
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    lumaris::platform::ownfiles::StartProgram();
    lumaris::testing::FakeIngestServer::Options options;
    std::vector<lumaris::testing::IngestAnswer> answers;
    std::string certFile, keyFile;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) return Usage();
        const std::string value = argv[++i];
        if (arg == "--port") {
            if (value.empty() || value.size() > 5 || value.find_first_not_of("0123456789") != std::string::npos) return Usage();
            options.port = static_cast<uint16_t>(std::stoi(value));
        } else if (arg == "--port-file") options.portFile = value;
        else if (arg == "--log") options.logFile = value;
        else if (arg == "--cert") certFile = value;
        else if (arg == "--key") keyFile = value;
        else if (arg == "--answer") {
            lumaris::testing::IngestAnswer answer;
            if (!lumaris::testing::IngestAnswer::Parse(value, answer)) {
                std::cerr << "fake_ingest: bad answer: " << value << "\n";
                return 2;
            }
            answers.push_back(answer);
        } else return Usage();
    }
    if (certFile.empty() != keyFile.empty()) return Usage();
    if (!certFile.empty() && (!ReadFile(certFile, options.certificatePem) || !ReadFile(keyFile, options.privateKeyPem))) {
        std::cerr << "fake_ingest: cannot read the certificate or key\n";
        return 1;
    }

    // Signals are taken by sigwait on this thread; the server's threads inherit the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    std::unique_ptr<lumaris::testing::FakeIngestServer> server;
    try {
        server = std::make_unique<lumaris::testing::FakeIngestServer>(options);
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
    for (auto& answer : answers) server->Enqueue(answer);
    std::cerr << "fake_ingest: listening on 127.0.0.1:" << server->Port() << (server->Tls() ? " (https)" : " (http)")
              << std::endl;

    // Request lines go to standard output as they arrive.
    std::atomic<bool> done{false};
    std::thread printer([&] {
        size_t printed = 0;
        while (!done) {
            server->WaitForRequests(printed + 1, std::chrono::milliseconds(200));
            const auto requests = server->Requests();
            for (; printed < requests.size(); ++printed) std::cout << requests[printed].JsonLine() << std::endl;
        }
    });
    int signal = 0;
    sigwait(&stopSignals, &signal);
    done = true;
    printer.join();
    server->Stop();
    return 0;
}
