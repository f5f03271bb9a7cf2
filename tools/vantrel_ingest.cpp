// Tries the telemetry SDK's ingest engine from a shell.
//
//   vantrel_ingest config
//       prints every field of the built-in ingest record and of the session record (the latter
//       after VANTREL_CONFIG_RESERVED_LOG_LEVEL), one "key=value" a line, under "[ingest]" and
//       "[session]".
//   vantrel_ingest gzip
//       writes the gzip stream of standard input to standard output (the request body form).
//   vantrel_ingest post [--events N] [--wait S] [--batch-interval MS] [--environment stage|prod]
//                       [--config-guid G] [--direct N] [--flush] [--offline [--hold]]
//       a stand-in ingest instance (its own locked work folder of the SDK storage root, five
//       pipelines, multipart events, recovery of folders other processes left behind) over a
//       stand-in session and the installer's HTTP transport: stores N events (75) while SaveOnly,
//       switches On and waits until its queues are empty and no other work folder of the
//       configuration is left, or S seconds (45) have passed; prints what became of the events. The
//       ingest hosts reach a local server through the platform profile's "serviceHosts" (HTTPS,
//       verified against its "trustedCaFile"). SDK log lines go to standard error at the session
//       configuration's level (VANTREL_CONFIG_RESERVED_LOG_LEVEL). --direct N submits N unbatched
//       events once On; --flush flushes the anon pipeline instead of waiting and prints
//       "flush code=<n>". --offline stores and ends without going On; --hold then begins a
//       multipart event, prints "multipart guid=<g>" and "holding <work folder>" and waits until it
//       is killed.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

#include "analytics/VantrelIngestHttpHandler.h"
#include "vantrel/core/logging/FormattedLogger.h"
#include "vantrel/core/transfer/HostHttp.h"
#include "vantrel/ingest/event/EventPreset.h"
#include "vantrel/ingest/main/Pipeline.h"
#include "vantrel/ingest/session/SessionDouble.h"
#include "vantrel_ingest_live.h"
#include "vantrel/ingest/main/Gzip.h"
#include "vantrel/ingest/session/SessionConfigProvider.h"
#include "vantrel/service/config/ConfigFields.h"

namespace {

// SDK log lines on standard error.
class StderrLogger : public vantrel::FormattedLogger {
public:
    using FormattedLogger::FormattedLogger;
    void write(vantrel::LogLevel, const char*, const std::string& line) override {
        std::fprintf(stderr, "%s\n", line.c_str());
    }
};

int Usage() {
    std::cerr << "usage: vantrel_ingest config | gzip | post [--events N] [--wait S] [--batch-interval MS]"
                 " [--environment stage|prod] [--config-guid G] [--direct N] [--flush] [--offline [--hold]]\n";
    return 2;
}

void Print(const char* title, const vantrel::service::config::Fields& fields) {
    std::cout << "[" << title << "]\n";
    for (const auto& [key, value] : fields) std::cout << key << "=" << value << "\n";
}

int Config() {
    Print("ingest", vantrel::service::config::fieldsOf(vantrel::service::config::ingest::defaultConfig()));
    Print("session", vantrel::service::config::fieldsOf(vantrel::loadSessionConfig()));
    return 0;
}

int Gzip() {
    const vantrel::GzipOptions options;
    std::string input;
    char buffer[1 << 16];
    size_t got = 0;
    // Reading stops one byte past the maximum: enough to refuse.
    while (input.size() <= options.maxInputSize && (got = std::fread(buffer, 1, sizeof(buffer), stdin)) > 0)
        input.append(buffer, got);
    std::string output;
    try {
        vantrel::gzipCompress(options, output, input.data(), input.size());
    } catch (const std::exception& e) {
        std::cerr << "vantrel_ingest: " << e.what() << "\n";
        return 1;
    }
    return std::fwrite(output.data(), 1, output.size(), stdout) == output.size() ? 0 : 1;
}

bool Number(const std::string& text, uint64_t& value) {
    if (text.empty() || text.size() > 12 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    value = std::stoull(text);
    return true;
}

int Post(int argc, char** argv) {
    uint64_t events = 75;
    uint64_t waitSeconds = 45;
    uint64_t batchInterval = 0;
    std::string environment = "stage";
    std::string configGuid = "vantrel-ingest-driver";
    uint64_t direct = 0;
    bool flush = false;
    bool offline = false;
    bool hold = false;
    for (int i = 2; i < argc; i += 2) {
        const std::string arg = argv[i];
        if (arg == "--flush" || arg == "--offline" || arg == "--hold") {
            (arg == "--flush" ? flush : arg == "--offline" ? offline : hold) = true;
            --i;
            continue;
        }
        if (i + 1 >= argc) return Usage();
        const std::string value = argv[i + 1];
        bool ok = true;
        if (arg == "--events") ok = Number(value, events);
        else if (arg == "--wait") ok = Number(value, waitSeconds);
        else if (arg == "--batch-interval") ok = Number(value, batchInterval) && batchInterval > 0;
        else if (arg == "--environment") ok = value == "stage" || value == "prod", environment = value;
        else if (arg == "--config-guid") configGuid = value;
        else if (arg == "--direct") ok = Number(value, direct);
        else ok = false;
        if (!ok) return Usage();
    }
    if ((offline && (flush || direct)) || (hold && !offline)) return Usage();
    vantrel::Logger::current()->setLevel(vantrel::loadSessionConfig().level);

    // The installer's transport performs every request.
    vantrel_http_setNewSessionCallback(&VantrelIngestHttpHandler::onNewSession);
    vantrel_http_setDeleteSessionCallback(&VantrelIngestHttpHandler::onDeleteSession);
    vantrel_http_setSendRequestCallback(&VantrelIngestHttpHandler::onSendRequest);
    vantrel_http_setCancelRequestCallback(&VantrelIngestHttpHandler::onCancelRequest);

    auto session = std::make_shared<vantrel::SessionDouble>();
    auto config = vantrel::service::config::ingest::defaultConfig();
    config.environment = environment == "prod" ? vantrel::Environment::prod : vantrel::Environment::stage;
    if (batchInterval) config.batchInterval = batchInterval;
    session->setIngestConfig(configGuid, config);
    vantrel::Session::install(session);

    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::string, uint64_t> counts;
    int result = 1;
    try {
        vantrel::IngestConfigProvider provider(
            configGuid, [session](const std::string& guid) { return session->getIngestConfig(guid); }, nullptr);
        vantrel_ingest::LiveInstance live(
            provider, session->getSessionGuid(),
            [&](const std::string&, vantrel::ingest::PipelineKind, vantrel::debug::Item item,
                vantrel::debug::Action action, vantrel::debug::Reason reason, uint64_t n) {
                std::lock_guard lock(mutex);
                counts[vantrel::debug::toString(item) + "." + vantrel::debug::toString(action) + "." +
                       vantrel::debug::toString(reason)] += n;
                changed.notify_all();
            });
        std::cerr << "vantrel_ingest: work folder " << live.workFolder().string() << "\n";
        for (uint64_t i = 0; i < events; ++i) {
            const std::string data = R"({"event.workflow":"Driver","event.subcategory":"Post","event.type":"post",)"
                                     R"("event.subtype":"event","event.value":")" + std::to_string(i) + R"("})";
            live.submitEvent(data, true, false, vantrel::TriBool::Default);
        }
        std::cerr << "vantrel_ingest: stored " << live.anon().getNumEvents() << " events while SaveOnly\n";
        if (hold) {
            // A multipart event begun and never ended, then wait for the end of the process.
            const vantrel::utils::Guid guid = live.beginMultipartEvent();
            live.addMultipartEventPart(guid, "event.workflow", R"("DriverMultipart")");
            std::cout << "multipart guid=" << guid.toString() << "\nholding " << live.workFolder().string()
                      << std::endl;
            for (;;) ::pause();
        }
        if (offline) {
            std::cout << "events=" << events << " stored=" << live.anon().getNumEvents() << std::endl;
            return 0;  // the session stays installed until the instance is gone
        }
        session->setOnlineState(vantrel::State::On);
        session->setNetworkState(vantrel::State::On);
        session->setAuthState(vantrel::State::On);
        live.changeState(vantrel::State::On);
        // Unbatched events while On: each posted alone, stored when that fails.
        for (uint64_t i = 0; i < direct; ++i) {
            const std::string data = R"({"event.workflow":"Driver","event.subcategory":"Post","event.type":"direct",)"
                                     R"("event.subtype":"event","event.value":")" + std::to_string(i) + R"("})";
            live.submitEvent(data, false, false, vantrel::TriBool::Default);
        }
        if (flush) {
            const std::error_code error = live.anon().flush().get();
            std::cout << "flush code=" << error.value() << std::endl;
        } else {
            // Until this instance's queues are empty, its direct posts settled and no other folder is left.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(waitSeconds);
            std::unique_lock lock(mutex);
            while (std::chrono::steady_clock::now() < deadline) {
                uint64_t settled = 0;
                for (const char* key : {"event.sent.success", "event.saved.success"})
                    if (const auto found = counts.find(key); found != counts.end()) settled += found->second;
                lock.unlock();
                const bool done = live.storedEvents() == 0 && settled >= direct && live.otherWorkFolders() == 0;
                lock.lock();
                if (done) break;
                changed.wait_for(lock, std::chrono::milliseconds(100));
            }
        }
        live.changeState(vantrel::State::SaveOnly);
        const uint64_t left = live.anon().getNumEvents();
        const size_t folders = live.otherWorkFolders();
        std::lock_guard lock(mutex);
        std::cout << "events=" << events << " left=" << left;
        for (const auto& [key, value] : counts) std::cout << " " << key << "=" << value;
        std::cout << " other_folders=" << folders << std::endl;
        result = left == 0 ? 0 : 1;
    } catch (const std::exception& e) {
        std::cerr << "vantrel_ingest: " << e.what() << "\n";
    }
    vantrel::Session::install(nullptr);
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    vantrel::setLogger(std::make_unique<StderrLogger>(vantrel::LogLevel::warn));
    if (argc < 2) return Usage();
    const std::string command = argv[1];
    if (command == "config" && argc == 2) return Config();
    if (command == "gzip" && argc == 2) return Gzip();
    if (command == "post") return Post(argc, argv);
    return Usage();
}
