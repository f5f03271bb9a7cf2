// The ingest engine below the public functions, driven from the engine tests as a program of its
// own: the session and ingest instance over the installer's HTTP transport, with the settings and
// views the public functions do not offer (batch interval, meta events, counters, a held multipart
// event). tools/vantrel_ingest is the public-interface driver.
//
//   engine_driver post [--events N] [--wait S] [--batch-interval MS] [--environment stage|prod]
//                      [--config-guid G] [--consent default|true|false] [--meta] [--direct N]
//                      [--flush] [--offline [--hold]]
//       stores N events (75) before going online, goes online and waits until its queues are empty
//       and no other work folder of the configuration is left, or S seconds (45) have passed;
//       prints what became of the events ("events=… left=… <counter>=… other_folders=…"), each
//       status code as "status <n>", with --flush "flush code=<n>"; --offline stores and ends;
//       --hold then begins a multipart event, prints "multipart guid=<g>" and "holding <folder>"
//       and waits to be killed. SDK log lines go to standard error.
#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <chrono>
#include <condition_variable>
#include <map>
#include <filesystem>
#include <mutex>
#include <thread>

#include "analytics/VantrelIngestHttpHandler.h"
#include "vantrel/core/logging/FormattedLogger.h"
#include "vantrel/core/transfer/HostHttp.h"
#include "vantrel/core/utils/Guid.h"
#include "vantrel/ingest/main/IngestInstanceImpl.h"
#include "vantrel/ingest/session/SessionConfigProvider.h"
#include "vantrel/ingest/session/SessionImpl.h"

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
    std::cerr << "usage: engine_driver post [--events N] [--wait S] [--batch-interval MS]"
                 " [--environment stage|prod] [--config-guid G] [--consent default|true|false] [--meta] [--direct N]"
                 " [--flush] [--offline [--hold]]\n";
    return 2;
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

// Numbered folders of the configuration other than the instance's own.
size_t OtherWorkFolders(const vantrel::Path& own) {
    size_t n = 0;
    std::error_code error;
    const std::filesystem::path path(own.string());
    for (const auto& entry : std::filesystem::directory_iterator(path.parent_path(), error)) {
        const std::string name = entry.path().filename().string();
        if (entry.path() != path && !name.empty() && name.find_first_not_of("0123456789") == std::string::npos &&
            entry.is_directory(error) && !entry.is_symlink(error))
            ++n;
    }
    return n;
}

// "<item>.<action>.<reason>" totals over every queue and work folder the instance counted, without
// the (event, saved, success) of the `submitted` accepted submissions: what is left of it is what
// the pipelines saved after a failed direct post.
std::map<std::string, uint64_t> Totals(vantrel::debug::Counters& counters, uint64_t submitted) {
    std::map<std::string, uint64_t> totals;
    for (const auto& [key, kinds] : counters.copy())
        for (const auto& [kind, items] : kinds)
            for (const auto& [item, actions] : items)
                for (const auto& [action, reasons] : actions)
                    for (const auto& [reason, n] : reasons)
                        if (n) totals[vantrel::debug::toString(item) + "." + vantrel::debug::toString(action) + "." +
                                      vantrel::debug::toString(reason)] += n;
    auto saved = totals.find("event.saved.success");
    if (saved != totals.end()) {
        saved->second -= std::min(saved->second, submitted);
        if (saved->second == 0) totals.erase(saved);
    }
    return totals;
}

std::string DriverEvent(const char* type, uint64_t i) {
    return R"({"event.workflow":"Driver","event.subcategory":"Post","event.type":")" + std::string(type) +
           R"(","event.subtype":"event","event.value":")" + std::to_string(i) + R"("})";
}

int Post(int argc, char** argv) {
    uint64_t events = 75;
    uint64_t waitSeconds = 45;
    uint64_t batchInterval = 0;
    std::string environment = "stage";
    std::string configGuid = "vantrel-ingest-driver";
    std::string consent = "default";
    uint64_t direct = 0;
    bool flush = false;
    bool offline = false;
    bool hold = false;
    bool meta = false;
    for (int i = 2; i < argc; i += 2) {
        const std::string arg = argv[i];
        if (arg == "--flush" || arg == "--offline" || arg == "--hold" || arg == "--meta") {
            (arg == "--flush" ? flush : arg == "--offline" ? offline : arg == "--hold" ? hold : meta) = true;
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
        else if (arg == "--consent") ok = value == "default" || value == "true" || value == "false", consent = value;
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

    auto session = std::make_shared<vantrel::SessionImpl>();
    vantrel::Session::install(session);
    auto config = vantrel::service::config::ingest::defaultConfig();
    if (batchInterval) config.batchInterval = batchInterval;
    config.metaEventEnabled = meta;
    session->setIngestConfigRecord(configGuid, config);
    vantrel::service::config::ingest::Setup setup;
    setup.project = config.project;
    setup.apiKey = config.apiKey;
    setup.environment = environment == "prod" ? vantrel::Environment::prod : vantrel::Environment::stage;
    setup.sourceType = vantrel::SourceType::host;
    setup.sourceCategory = config.sourceCategory;
    setup.consent = vantrel::consentFromString(consent);
    session->setIngestConfig(configGuid, setup);

    int result = 1;
    try {
        auto& instance = *static_cast<vantrel::IngestInstanceImpl*>(
            session->createIngestInstance(configGuid, "{}", &PrintStatus, &vantrel::IngestInstanceImpl::create));
        vantrel::Pipeline& anon = instance.pipeline(vantrel::ingest::PipelineKind::anon);
        // One write per line: SDK threads log to standard error meanwhile.
        std::fprintf(stderr, "engine_driver: work folder %s\n", instance.workFolder().string().c_str());
        for (uint64_t i = 0; i < events; ++i) instance.submitEvent(DriverEvent("post", i).c_str(), true, false, -1, "{}");
        std::fprintf(stderr, "engine_driver: stored %llu events while SaveOnly\n",
                     static_cast<unsigned long long>(anon.getNumEvents()));
        if (hold) {
            // A multipart event begun and never ended, then wait for the end of the process.
            uint8_t bytes[16];
            instance.beginMultipartEvent(bytes);
            instance.addMultipartEventPart(bytes, "event.workflow", R"("DriverMultipart")");
            // For the anon line: the auth line stays SaveOnly without an access token.
            instance.submitMultipartEvent(bytes, true, false, vantrel::TriBool::Default);
            vantrel::utils::Guid guid;
            guid.copy(bytes);
            {
                std::lock_guard lock(outputMutex);
                std::cout << "multipart guid=" << guid.toString() << "\nholding " << instance.workFolder().string()
                          << std::endl;
            }
            for (;;) ::pause();
        }
        if (offline) {
            std::lock_guard lock(outputMutex);
            std::cout << "events=" << events << " stored=" << anon.getNumEvents() << std::endl;
            result = 0;
        } else {
            session->setOnline();
            // Unbatched events once the anon line is On: each posted alone, stored when that fails.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(waitSeconds);
            while (anon.getState() != vantrel::State::On && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            for (uint64_t i = 0; i < direct; ++i)
                instance.submitEvent(DriverEvent("direct", i).c_str(), false, false, -1, "{}");
            if (flush) {
                int code = 0;
                try {
                    instance.flush(nullptr, nullptr);
                } catch (const std::system_error& e) {
                    code = e.code().value();
                }
                std::lock_guard lock(outputMutex);
                std::cout << "flush code=" << code << std::endl;
            } else {
                // Until the queues are empty, the direct posts settled and no other folder is left.
                while (std::chrono::steady_clock::now() < deadline) {
                    const auto totals = Totals(instance.counters(), events + direct);
                    uint64_t settled = 0;
                    for (const char* key : {"event.sent.success", "event.saved.success"})
                        if (const auto found = totals.find(key); found != totals.end()) settled += found->second;
                    uint64_t stored = 0;
                    for (auto kind : {vantrel::ingest::PipelineKind::meta, vantrel::ingest::PipelineKind::auth,
                                      vantrel::ingest::PipelineKind::anon})
                        stored += instance.pipeline(kind).getNumEvents();
                    if (stored == 0 && settled >= direct && OtherWorkFolders(instance.workFolder()) == 0) break;
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                }
            }
            const uint64_t left = anon.getNumEvents();
            const size_t folders = OtherWorkFolders(instance.workFolder());
            const auto totals = Totals(instance.counters(), events + direct);
            std::lock_guard lock(outputMutex);
            std::cout << "events=" << events << " left=" << left;
            for (const auto& [key, value] : totals) std::cout << " " << key << "=" << value;
            std::cout << " other_folders=" << folders << std::endl;
            result = left == 0 ? 0 : 1;
        }
    } catch (const std::exception& e) {
        std::cerr << "engine_driver: " << e.what() << "\n";
    }
    session->shutdown();
    vantrel::Session::install(nullptr);
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    vantrel::setLogger(std::make_unique<StderrLogger>(vantrel::LogLevel::warn));
    if (argc < 2) return Usage();
    const std::string command = argv[1];
    if (command == "post") return Post(argc, argv);
    return Usage();
}
