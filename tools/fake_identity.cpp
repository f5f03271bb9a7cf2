// A local stand-in for the identity and browser-delegation services, for the run script and for
// trying the sign-in library from a shell.
//
//   fake_identity --script S --log L --port-file F [--tls DIR]
//
// Listens on 127.0.0.1 and a free port; writes the origin ("http://127.0.0.1:<port>", or https) to F
// and prints it. With --tls it speaks HTTPS with the certificate and key DIR/cert.pem and
// DIR/key.pem, or, when they are not there, with an identity of its own test CA, whose certificate
// it writes to DIR/ca.pem (clients trust it; verification stays on). S is the script
// (testing/fixtures/IdentityServiceFixture.h, with its "signinPage" answer for a sign-in page), read
// again whenever it changes; L gets one JSON line per request with the answer's status. Runs until
// SIGINT or SIGTERM.
//
//   fake_identity --signed-in-road TARGET [--button]
//
// Prints the script of a signed-in road (testing/fixtures/SignedInRoad.h) and exits: a sign-in page
// that sends the view to TARGET (the redirect origin + "/?code=…") by itself, or with --button when
// its "Sign in" button is clicked, and the token, profile and organisations answers.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <json/writer.h>

#include "platform/ownfiles/ProgramStart.h"
#include "testing/fixtures/IdentityServiceFixture.h"
#include "testing/fixtures/SignedInRoad.h"
#include "testing/fixtures/TestPki.h"

namespace {

int Usage() {
    std::fprintf(stderr,
                 "usage: fake_identity --script S --log L --port-file F [--tls DIR]\n"
                 "       fake_identity --signed-in-road TARGET [--button]\n");
    return 64;
}

bool ReadText(const std::string& path, std::string& text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream out;
    out << in.rdbuf();
    text = out.str();
    return true;
}

// Written beside the target and renamed, so a reader never sees half of it.
bool WriteAtomically(const std::string& path, const std::string& text) {
    const std::string temp = path + ".tmp" + std::to_string(::getpid());
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out.flush()) return false;
    }
    return std::rename(temp.c_str(), path.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    lumaris::platform::ownfiles::StartProgram();
    if (argc >= 3 && std::string(argv[1]) == "--signed-in-road") {
        if (argc > 4 || (argc == 4 && std::string(argv[3]) != "--button")) return Usage();
        const bool button = argc == 4;
        std::printf("%s\n", Json::writeString(Json::StreamWriterBuilder(),
                                              lumaris::testing::SignedInRoadScript({argv[2], !button, false}))
                                .c_str());
        return 0;
    }
    std::string script, log, portFile, tlsDir;
    bool tls = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) return Usage();
        const std::string value = argv[++i];
        if (arg == "--script") {
            script = value;
        } else if (arg == "--log") {
            log = value;
        } else if (arg == "--port-file") {
            portFile = value;
        } else if (arg == "--tls") {
            tls = true;
            tlsDir = value;
        } else {
            return Usage();
        }
    }
    if (script.empty() || log.empty() || portFile.empty()) return Usage();

    // Block the stop signals before any server thread starts; they are taken with sigwait below.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    std::unique_ptr<lumaris::testing::TestPki> pki;
    std::unique_ptr<lumaris::testing::IdentityServiceFixture> service;
    try {
        if (!tls) {
            service = std::make_unique<lumaris::testing::IdentityServiceFixture>(
                lumaris::testing::FixtureServer::Scheme::Http);
        } else {
            lumaris::testing::TlsIdentity identity;
            if (ReadText(tlsDir + "/cert.pem", identity.certificatePem) &&
                ReadText(tlsDir + "/key.pem", identity.privateKeyPem)) {
                service = std::make_unique<lumaris::testing::IdentityServiceFixture>(identity);
            } else {
                pki = std::make_unique<lumaris::testing::TestPki>(std::vector<std::string>{}, "Fake Identity Test CA");
                if (!WriteAtomically(tlsDir + "/ca.pem", pki->CaPem())) {
                    std::fprintf(stderr, "fake_identity: cannot write %s/ca.pem\n", tlsDir.c_str());
                    return 1;
                }
                service = std::make_unique<lumaris::testing::IdentityServiceFixture>(pki->Server());
            }
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "fake_identity: cannot start: %s\n", e.what());
        return 1;
    }
    std::string error;
    if (!service->WatchScriptFile(script, &error)) {
        std::fprintf(stderr, "fake_identity: bad script %s: %s\n", script.c_str(), error.c_str());
        return 1;
    }
    service->SetLogFile(log);
    const std::string origin = service->Origin();
    if (!WriteAtomically(portFile, origin + "\n")) {
        std::fprintf(stderr, "fake_identity: cannot write %s\n", portFile.c_str());
        return 1;
    }
    std::printf("%s\n", origin.c_str());
    std::fflush(stdout);

    int signal = 0;
    sigwait(&stop, &signal);
    service->Server().Stop();
    return 0;
}
