// Tries the telemetry SDK from a shell through its public C interface, over the installer's HTTP
// transport (the host hooks of VantrelIngestHttpHandler, as the installer installs them).
//
//   vantrel_ingest config
//       prints every field of the built-in ingest record and of the session record (the latter
//       after VANTREL_CONFIG_RESERVED_LOG_LEVEL), one "key=value" a line, under "[ingest]" and
//       "[session]".
//   vantrel_ingest gzip
//       writes the gzip stream of standard input to standard output (the request body form).
//   vantrel_ingest stored <storage root>
//       lists the event stores kept under the root: "<configGuid>/v1/<N>/<queue> events=<n>", then
//       one "  <name>" line per event, and "stores=<s> events=<e>" at the end. A store not read (a
//       link, refused, its copy not made) is one line "<folder> error=<why>" and counts in stores
//       but not in events. Reads copies; the stores are not changed. Exit status 0 when at least one
//       store was read or none was found, 1 when the root cannot be read or no store found was read.
//   vantrel_ingest post [--events N] [--wait S] [--environment stage|prod] [--config-guid G]
//                       [--project P] [--api-key K] [--consent default|true|false] [--direct N]
//                       [--flush] [--offline]
//       vantrel_setIngestConfig, vantrel_ingest_start, N batched events (75) submitted before
//       vantrel_online, so stored; then online, N unbatched (--direct) events, and synchronous
//       flushes until one succeeds or S seconds (45) have passed (--flush: one flush once the
//       queues send). Ends with vantrel_exit and prints "flush code=<n>" and "events=<N>
//       left=<events kept in the configuration's anon and auth stores> meta=<meta events kept>".
//       --offline never goes online and prints "events=<N> stored=<kept> meta=<kept>". The numbers
//       kept are counted by the instance's own stores as it ends, in the folders it held. Each status
//       code the instance reports is printed as "status <n>"; a store of the configuration that cannot
//       be read afterwards, as "<folder> error=<why>". An instance that cannot start prints
//       "start code=<n> error=<why>" (a link at the configuration folder, say), then those lines.
//       Exit status 0 when every store was read and nothing is left (with --offline: when every
//       store was read and every event was accepted).
// The ingest hosts reach a local server through the platform profile's "serviceHosts" (HTTPS,
// verified against its "trustedCaFile"). The SDK logs into its own log folder, printed on standard
// error with the storage root.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "analytics/VantrelIngestHttpHandler.h"
#include "platform/homefiles/HeldFolder.h"
#include "platform/homefiles/ShownPath.h"
#include "platform/ownfiles/ProgramStart.h"
#include "vantrel/ingest/main/Inspect.h"
#include "vantrel/vantrel.h"

namespace {

int Usage() {
    std::cerr << "usage: vantrel_ingest config | gzip | stored <storage root> | post [--events N] [--wait S]"
                 " [--environment stage|prod] [--config-guid G] [--project P] [--api-key K]"
                 " [--consent default|true|false] [--direct N] [--flush] [--offline]\n";
    return 2;
}

int Gzip() {
    std::string input;
    char buffer[1 << 16];
    size_t got = 0;
    // Reading stops one chunk past the SDK's maximum: enough to be refused.
    while (input.size() <= 2000000000u && (got = std::fread(buffer, 1, sizeof(buffer), stdin)) > 0)
        input.append(buffer, got);
    std::string output;
    try {
        output = vantrel::inspect::gzip(input);
    } catch (const std::exception& e) {
        std::cerr << "vantrel_ingest: " << e.what() << "\n";
        return 1;
    }
    return std::fwrite(output.data(), 1, output.size(), stdout) == output.size() ? 0 : 1;
}

int Stored(const std::string& root) {
    std::string why;
    if (!lumaris::platform::homefiles::HeldFolder::Open(root, {}, &why).ok()) {
        std::cerr << "vantrel_ingest: cannot read " << root << ": " << why << "\n";
        return 1;
    }
    uint64_t total = 0;
    size_t read = 0;
    const auto queues = vantrel::inspect::storedEvents(root);
    for (const auto& queue : queues) {
        const std::string folder = lumaris::platform::homefiles::ShownPath(queue.folder);
        if (!queue.error.empty()) {
            std::cout << folder << " error=" << lumaris::platform::homefiles::OneLine(queue.error) << "\n";
            continue;
        }
        ++read;
        std::cout << folder << " events=" << queue.events << "\n";
        for (const auto& name : queue.names) std::cout << "  " << lumaris::platform::homefiles::OneLine(name) << "\n";
        total += queue.events;
    }
    std::cout << "stores=" << queues.size() << " events=" << total << std::endl;
    // Stores were found and none of them could be read: nothing was listed.
    return !queues.empty() && read == 0 ? 1 : 0;
}

bool Number(const std::string& text, uint64_t& value) {
    if (text.empty() || text.size() > 12 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    value = std::stoull(text);
    return true;
}

std::mutex outputMutex;

void PrintStatus(vantrel_error code) {
    std::lock_guard lock(outputMutex);
    std::cout << "status " << code << std::endl;
}

std::string DriverEvent(const char* type, uint64_t i) {
    return R"({"event.workflow":"Driver","event.subcategory":"Post","event.type":")" + std::string(type) +
           R"(","event.subtype":"event","event.value":")" + std::to_string(i) + R"("})";
}

// Events kept for the configuration: anon and auth, meta, and whether every store of it was read. A
// store that cannot be read (its copy cannot be made, say) is printed as "<folder> error=<why>", as
// "stored" prints it: its events are not known, never 0.
struct KeptEvents {
    uint64_t events = 0;
    uint64_t meta = 0;
    bool read = true;
};

KeptEvents Kept(const std::string& configGuid) {
    KeptEvents kept;
    // Counted by the instance's own stores in the folders it held, when one ended; the walk below
    // still says which store of the configuration cannot be read now.
    const auto atEnd = vantrel::inspect::keptAtEnd(configGuid);
    for (const auto& queue : vantrel::inspect::storedEvents(vantrel::inspect::storageRoot())) {
        const std::string folder = queue.folder;
        if (folder != configGuid && folder.rfind(configGuid + "/", 0) != 0) continue;
        if (!queue.error.empty()) {
            kept.read = false;
            std::lock_guard lock(outputMutex);
            std::cout << lumaris::platform::homefiles::ShownPath(folder) << " error="
                      << lumaris::platform::homefiles::OneLine(queue.error) << std::endl;
            continue;
        }
        if (folder.ends_with("/anon_events") || folder.ends_with("/auth_events")) kept.events += queue.events;
        if (folder.ends_with("/meta_events")) kept.meta += queue.events;
    }
    if (atEnd.known) {
        kept.events = atEnd.events;
        kept.meta = atEnd.meta;
    }
    return kept;
}

int Post(int argc, char** argv) {
    uint64_t events = 75;
    uint64_t waitSeconds = 45;
    uint64_t direct = 0;
    std::string environment = "stage";
    std::string configGuid = "vantrel-ingest-driver";
    std::string project = "vantrel-ingest-driver";
    std::string apiKey = "driver-api-key";
    std::string consent = "default";
    bool flushOnce = false;
    bool offline = false;
    for (int i = 2; i < argc; i += 2) {
        const std::string arg = argv[i];
        if (arg == "--flush" || arg == "--offline") {
            (arg == "--flush" ? flushOnce : offline) = true;
            --i;
            continue;
        }
        if (i + 1 >= argc) return Usage();
        const std::string value = argv[i + 1];
        bool ok = true;
        if (arg == "--events") ok = Number(value, events);
        else if (arg == "--wait") ok = Number(value, waitSeconds);
        else if (arg == "--direct") ok = Number(value, direct);
        else if (arg == "--environment") ok = value == "stage" || value == "prod", environment = value;
        else if (arg == "--config-guid") configGuid = value;
        else if (arg == "--project") project = value;
        else if (arg == "--api-key") apiKey = value;
        else if (arg == "--consent") ok = value == "default" || value == "true" || value == "false", consent = value;
        else ok = false;
        if (!ok) return Usage();
    }
    if (offline && (flushOnce || direct)) return Usage();

    // The installer's transport performs every request.
    vantrel_http_setNewSessionCallback(&VantrelIngestHttpHandler::onNewSession);
    vantrel_http_setDeleteSessionCallback(&VantrelIngestHttpHandler::onDeleteSession);
    vantrel_http_setSendRequestCallback(&VantrelIngestHttpHandler::onSendRequest);
    vantrel_http_setCancelRequestCallback(&VantrelIngestHttpHandler::onCancelRequest);

    const vantrel_consent consentCode = consent == "true"    ? VANTREL_CONSENT_TRUE
                                        : consent == "false" ? VANTREL_CONSENT_FALSE
                                                             : VANTREL_CONSENT_DEFAULT;
    vantrel_error code = vantrel_setIngestConfig(
        configGuid.c_str(), environment == "prod" ? VANTREL_ENVIRONMENT_PROD : VANTREL_ENVIRONMENT_STAGE,
        project.c_str(), apiKey.c_str(), VANTREL_SOURCE_TYPE_HOST, VANTREL_SOURCE_CATEGORY_DESKTOP, consentCode);
    vantrel_ingest_handle instance = nullptr;
    if (code == 0) code = vantrel_ingest_start(configGuid.c_str(), nullptr, &PrintStatus, &instance);
    if (code != 0) {
        const std::string why = vantrel::inspect::startFailure();
        std::cout << "start code=" << code
                  << " error=" << lumaris::platform::homefiles::OneLine(why.empty() ? "no reason given" : why)
                  << std::endl;
        vantrel_exit();
        // Why no work folder could be had, when a store level of the configuration is refused.
        Kept(configGuid);
        return 1;
    }
    std::fprintf(stderr, "vantrel_ingest: storage root %s\nvantrel_ingest: log folder %s\n",
                 vantrel::inspect::storageRoot().c_str(), vantrel::inspect::logFolder().c_str());
    uint64_t refused = 0;
    for (uint64_t i = 0; i < events; ++i) {
        code = vantrel_ingest_submitEvent(instance, DriverEvent("post", i).c_str(), 1, 0, VANTREL_TRIBOOL_DEFAULT);
        if (code != 0) {
            ++refused;
            std::lock_guard lock(outputMutex);
            std::cout << "submit code=" << code << std::endl;
        }
    }

    if (offline) {
        vantrel_exit();
        const KeptEvents kept = Kept(configGuid);
        std::lock_guard lock(outputMutex);
        std::cout << "events=" << events << " stored=" << kept.events << " meta=" << kept.meta << std::endl;
        return refused == 0 && kept.read ? 0 : 1;
    }

    vantrel_online();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(waitSeconds);
    // A flush is refused (18) until the queues send.
    auto flushWhenSending = [&] {
        for (;;) {
            const vantrel_error result = vantrel_ingest_flush(instance, nullptr, nullptr);
            if (result != VANTREL_ERROR_PRECONDITION_FAILED || std::chrono::steady_clock::now() >= deadline)
                return result;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    };
    code = flushWhenSending();
    for (uint64_t i = 0; i < direct; ++i)
        if (vantrel_ingest_submitEvent(instance, DriverEvent("direct", i).c_str(), 0, 0, VANTREL_TRIBOOL_DEFAULT) != 0)
            ++refused;
    if (!flushOnce || direct) code = flushWhenSending();
    // Until a flush succeeds or the time is up; the transport spaces out failing requests.
    while (!flushOnce && code != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        code = flushWhenSending();
    }
    vantrel_exit();
    const KeptEvents kept = Kept(configGuid);
    std::lock_guard lock(outputMutex);
    std::cout << "flush code=" << code << "\nevents=" << events << " left=" << kept.events << " meta=" << kept.meta
              << std::endl;
    return kept.read && kept.events == 0 && refused == 0 && code == 0 ? 0 : 1;
}

}  // namespace

static int Main(int argc, char** argv) {
    if (argc < 2) return Usage();
    const std::string command = argv[1];
    if (command == "config" && argc == 2) {
        std::cout << vantrel::inspect::configText();
        return 0;
    }
    if (command == "gzip" && argc == 2) return Gzip();
    if (command == "stored" && argc == 3) return Stored(argv[2]);
    if (command == "post") return Post(argc, argv);
    return Usage();
}

int main(int argc, char** argv) {
    return lumaris::platform::ownfiles::RunProgram({"vantrel_ingest", 1}, argc, argv, Main);
}
