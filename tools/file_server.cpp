// A local HTTPS file server for trying the download tools from a shell: one file at one path, with
// answers that can disagree with what the client knows.
//
//   file_server --tls DIR --port-file F [--path /file.bin] (--size N | --file PATH)
//               [--gzip | --gzip-get] [--encoding TEXT]... [--no-ranges] [--chunked]
//               [--head-without-length] [--get-status N] [--head-status N] [--head-etag TEXT]
//               [--head-coded-length] [--last-modified DATE] [--faults-while PATH] [--faults-after N]
//               [--head-elsewhere TEXT]
//
// Listens on 127.0.0.1 and a free port, speaking HTTPS with an identity of its own test CA, whose
// certificate it writes to DIR/ca.pem (name it as the profile's "trustedCaFile"); writes the origin
// to F and prints it. The file is N deterministic bytes or the content of PATH. A GET with one byte
// range gets 206 and those bytes (unless --no-ranges); HEAD the headers of the whole file. --gzip
// sends the file gzip-compressed in one answer (ranges are then not served); each --encoding adds a
// Content-Encoding field with that text (with --gzip, "gzip" when none is given). --gzip-get answers
// HEAD for the plain file (its length, no coding) and sends every GET it does not answer with a range
// gzip-compressed, with the --encoding fields ("gzip" when none is given). --chunked sends whole-file
// answers chunked, without a length. --head-without-length answers HEAD without a Content-Length.
// --get-status answers every GET with that status and no body; --head-status every HEAD; --head-etag
// sends that ETag on HEAD answers ("" none) instead of the file's, also on a --head-status answer. With --faults-while, those four
// apply only while PATH exists (the same origin, answering well or not); with --faults-after, only
// to the requests after the first N this server answered. --head-coded-length (with
// --gzip) gives HEAD the length of the gzip body, as a server that codes its HEAD answer does;
// --last-modified sends that Last-Modified date with every answer. --head-elsewhere sends every HEAD of
// the path on (302) to PATH.elsewhere, another file of the same length whose ETag is TEXT ("" none), as
// a server whose size requests a redirect leads to another URL. Runs until SIGINT or SIGTERM.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "testing/fixtures/FixtureServer.h"
#include "testing/fixtures/TestPki.h"
#include "testing/support/GzipBomb.h"

namespace {

int Usage() {
    std::fprintf(stderr,
                 "usage: file_server --tls DIR --port-file F [--path /file.bin] (--size N | --file PATH)\n"
                 "                   [--gzip | --gzip-get] [--encoding TEXT]... [--no-ranges] [--chunked]\n"
                 "                   [--head-without-length] [--get-status N] [--head-status N]\n"
                 "                   [--head-etag TEXT] [--head-coded-length] [--last-modified DATE]\n"
                 "                   [--faults-while PATH] [--faults-after N] [--head-elsewhere TEXT]\n");
    return 64;
}

bool WriteAtomically(const std::string& path, const std::string& text) {
    const std::string temp = path + ".tmp" + std::to_string(::getpid());
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out.flush()) return false;
    }
    return std::rename(temp.c_str(), path.c_str()) == 0;
}

std::string Pattern(size_t length) {
    std::string bytes(length, '\0');
    uint32_t x = 2463534242u;
    for (char& c : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return bytes;
}

}  // namespace

int main(int argc, char** argv) {
    std::string tlsDir, portFile, path = "/file.bin", file, faultsWhile, lastModified;
    std::optional<std::string> headETag, headElsewhere;
    bool headCodedLength = false;
    int headStatus = 0;
    uint64_t faultsAfter = 0;
    uint64_t size = 0;
    bool sized = false, gzip = false, gzipGet = false, ranges = true, chunked = false, headLength = true;
    int getStatus = 0;
    std::vector<std::string> encodings;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--help") return Usage();
        if (arg == "--gzip") {
            gzip = true;
        } else if (arg == "--gzip-get") {
            gzipGet = true;
        } else if (arg == "--head-without-length") {
            headLength = false;
        } else if (arg == "--no-ranges") {
            ranges = false;
        } else if (arg == "--chunked") {
            chunked = true;
        } else if (arg == "--head-coded-length") {
            headCodedLength = true;
        } else if (!hasValue) {
            return Usage();
        } else if (arg == "--tls") {
            tlsDir = argv[++i];
        } else if (arg == "--port-file") {
            portFile = argv[++i];
        } else if (arg == "--path") {
            path = argv[++i];
        } else if (arg == "--file") {
            file = argv[++i];
        } else if (arg == "--faults-while") {
            faultsWhile = argv[++i];
        } else if (arg == "--faults-after") {
            char* end = nullptr;
            faultsAfter = std::strtoull(argv[++i], &end, 10);
            if (end == nullptr || *end != '\0') return Usage();
        } else if (arg == "--head-etag") {
            headETag = argv[++i];
        } else if (arg == "--head-elsewhere") {
            headElsewhere = argv[++i];
        } else if (arg == "--last-modified") {
            lastModified = argv[++i];
        } else if (arg == "--head-status") {
            char* end = nullptr;
            const long status = std::strtol(argv[++i], &end, 10);
            if (end == nullptr || *end != '\0' || status < 100 || status > 599) return Usage();
            headStatus = static_cast<int>(status);
        } else if (arg == "--encoding") {
            encodings.push_back(argv[++i]);
        } else if (arg == "--get-status") {
            char* end = nullptr;
            const long status = std::strtol(argv[++i], &end, 10);
            if (end == nullptr || *end != '\0' || status < 100 || status > 599) return Usage();
            getStatus = static_cast<int>(status);
        } else if (arg == "--size") {
            char* end = nullptr;
            size = std::strtoull(argv[++i], &end, 10);
            sized = end != nullptr && *end == '\0';
            if (!sized) return Usage();
        } else {
            return Usage();
        }
    }
    if (tlsDir.empty() || portFile.empty() || path.empty() || path[0] != '/' || sized == !file.empty() ||
        (gzip && gzipGet))
        return Usage();

    std::string content;
    if (sized) {
        content = Pattern(size);
    } else {
        std::ifstream in(file, std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "file_server: cannot read %s\n", file.c_str());
            return 1;
        }
        std::ostringstream text;
        text << in.rdbuf();
        content = text.str();
    }
    if ((gzip || gzipGet) && encodings.empty()) encodings.push_back("gzip");
    const auto body =
        std::make_shared<const std::string>(gzip || gzipGet ? lumaris::testing::GzipOf(content) : content);
    const auto shared = std::make_shared<const std::string>(std::move(content));

    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    std::unique_ptr<lumaris::testing::TestPki> pki;
    std::unique_ptr<lumaris::testing::FixtureServer> server;
    try {
        pki = std::make_unique<lumaris::testing::TestPki>(std::vector<std::string>{}, "File Server Test CA");
        if (!WriteAtomically(tlsDir + "/ca.pem", pki->CaPem())) {
            std::fprintf(stderr, "file_server: cannot write %s/ca.pem\n", tlsDir.c_str());
            return 1;
        }
        server = std::make_unique<lumaris::testing::FixtureServer>(pki->Server());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "file_server: cannot start: %s\n", e.what());
        return 1;
    }
    lumaris::testing::FileOptions options;
    options.etag = "\"file-server\"";
    options.lastModified = lastModified;
    options.honourRanges = ranges && !gzip;
    options.advertiseRanges = ranges && !gzip;
    // The fields of a coded answer; with --gzip-get HEAD and ranges are the plain file's.
    lumaris::testing::HeaderFields coding;
    for (const std::string& e : encodings)
        coding.emplace_back("Content-Encoding", e);
    if (!gzipGet) options.headers = coding;
    const auto answered = std::make_shared<std::atomic<uint64_t>>(0);
    const std::string elsewhere = path + ".elsewhere";
    if (headElsewhere) {
        std::string other = *shared;
        for (char& c : other)
            c = static_cast<char>(c ^ 0x5a);
        lumaris::testing::FileOptions otherOptions = options;
        otherOptions.etag = *headElsewhere;
        otherOptions.lastModified.clear();
        otherOptions.headers.clear();
        server->ServeFile(elsewhere, std::move(other), otherOptions);
    }
    const std::string elsewhereUrl = server->Url(elsewhere);
    server->Route(path, [=](const lumaris::testing::LoggedRequest& request) {
        const bool head = request.method == "HEAD";
        if (head && headElsewhere) return lumaris::testing::Answer::Status(302).With("Location", elsewhereUrl);
        struct stat st {};
        const bool faults = (faultsWhile.empty() || ::stat(faultsWhile.c_str(), &st) == 0) &&
                            answered->fetch_add(1) >= faultsAfter;
        if (faults && !head && getStatus != 0) return lumaris::testing::Answer::Status(getStatus);
        if (faults && head && headStatus != 0) {
            lumaris::testing::Answer answer = lumaris::testing::Answer::Status(headStatus);
            if (headETag && !headETag->empty()) answer.With("ETag", *headETag);
            return answer;
        }
        if (faults && head && headETag) {
            lumaris::testing::FileOptions headOptions = options;
            headOptions.etag = *headETag;
            return lumaris::testing::FileAnswer(*shared, request, headOptions);
        }
        if (head && gzip && headCodedLength) {
            lumaris::testing::Answer answer = lumaris::testing::FileAnswer(*shared, request, options);
            answer.body.clear();
            answer.contentLength = body->size();
            return answer;
        }
        const bool whole = request.range.empty() || !options.honourRanges;
        if (faults && head && !headLength) {
            lumaris::testing::Answer answer = lumaris::testing::FileAnswer(*shared, request, options);
            answer.body.clear();
            answer.chunked = true;
            return answer;
        }
        if (!whole || head || (!gzip && !gzipGet && !chunked))
            return lumaris::testing::FileAnswer(*shared, request, options);
        lumaris::testing::Answer answer = lumaris::testing::Answer::Status(200, *body);
        answer.chunked = chunked;
        answer.headers = coding;
        answer.With("ETag", options.etag);
        return answer;
    });

    const std::string origin = server->Origin();
    if (!WriteAtomically(portFile, origin + "\n")) {
        std::fprintf(stderr, "file_server: cannot write %s\n", portFile.c_str());
        return 1;
    }
    std::printf("%s%s\n", origin.c_str(), path.c_str());
    std::fflush(stdout);
    int signal = 0;
    sigwait(&stop, &signal);
    server->Stop();
    return 0;
}
