// Tries the telemetry SDK's ingest engine from a shell.
//
//   vantrel_ingest config
//       prints every field of the built-in ingest record and of the session record (the latter
//       after VANTREL_CONFIG_RESERVED_LOG_LEVEL), one "key=value" a line, under "[ingest]" and
//       "[session]".
//   vantrel_ingest gzip
//       writes the gzip stream of standard input to standard output (the request body form).
//   vantrel_ingest post [--events N] [--wait S] [--batch-interval MS] [--environment stage|prod]
//                       [--config-guid G] [--direct N] [--flush]
//       one anon pipeline in a work folder of the SDK storage root, over a stand-in session and the
//       installer's HTTP transport: stores N events (75) while SaveOnly, switches On and waits until
//       the store is empty or S seconds (45) have passed; prints what became of the events. The
//       ingest hosts reach a local server through the platform profile's "serviceHosts" (HTTPS,
//       verified against its "trustedCaFile"). SDK log lines go to standard error at the session
//       configuration's level (VANTREL_CONFIG_RESERVED_LOG_LEVEL). --direct N submits N unbatched
//       events once On; --flush flushes the pipeline instead of waiting and prints "flush code=<n>".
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
                 " [--environment stage|prod] [--config-guid G] [--direct N] [--flush]\n";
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
    for (int i = 2; i < argc; i += 2) {
        const std::string arg = argv[i];
        if (arg == "--flush") {
            flush = true;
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
        const auto work = vantrel::ingest::StoragePaths::workPath<1>(configGuid, true);
        if (!work) throw std::runtime_error("no work folder");
        std::cerr << "vantrel_ingest: work folder " << work->string() << "\n";
        vantrel::EventPreset preset(provider);
        preset.setSessionGuid(session->getSessionGuid());
        vantrel::Pipeline pipeline(provider, vantrel::ingest::StoragePaths::anonEventsPath(*work, true), nullptr, "main",
                                   vantrel::ingest::PipelineKind::anon);
        pipeline.payloadBuilder = [&preset](const std::string& event, bool withIdentity) {
            return preset.getPayload(event, withIdentity);
        };
        pipeline.counterCallback = [&](const std::string&, vantrel::ingest::PipelineKind, vantrel::debug::Item item,
                                       vantrel::debug::Action action, vantrel::debug::Reason reason, uint64_t n) {
            std::lock_guard lock(mutex);
            counts[vantrel::debug::toString(item) + "." + vantrel::debug::toString(action) + "." +
                   vantrel::debug::toString(reason)] += n;
            changed.notify_all();
        };
        pipeline.errorHandler = [&](const std::error_code& error, const std::vector<std::string>& valid,
                                    const std::vector<std::string>& invalid) {
            std::lock_guard lock(mutex);
            std::cerr << "vantrel_ingest: batch handed back: error=" << error.category().name() << ":" << error.value()
                      << " valid=" << valid.size() << " invalid=" << invalid.size() << "\n";
            changed.notify_all();
        };
        for (uint64_t i = 0; i < events; ++i) {
            const std::string data = R"({"event.workflow":"Driver","event.subcategory":"Post","event.type":"post",)"
                                     R"("event.subtype":"event","event.value":")" + std::to_string(i) + R"("})";
            pipeline.submitEvent(preset.getEventPayload(data, vantrel::TriBool::Default, ""), true);
        }
        std::cerr << "vantrel_ingest: stored " << pipeline.getNumEvents() << " events while SaveOnly\n";
        session->setOnlineState(vantrel::State::On);
        session->setNetworkState(vantrel::State::On);
        pipeline.changeState(vantrel::State::On);
        // Unbatched events while On: each posted alone, stored when that fails.
        for (uint64_t i = 0; i < direct; ++i) {
            const std::string data = R"({"event.workflow":"Driver","event.subcategory":"Post","event.type":"direct",)"
                                     R"("event.subtype":"event","event.value":")" + std::to_string(i) + R"("})";
            pipeline.submitEvent(preset.getEventPayload(data, vantrel::TriBool::Default, ""), false);
        }
        if (flush) {
            const std::error_code error = pipeline.flush().get();
            std::cout << "flush code=" << error.value() << std::endl;
        } else {
            std::unique_lock lock(mutex);
            changed.wait_for(lock, std::chrono::seconds(waitSeconds), [&] {
                uint64_t settled = 0;
                for (const char* key : {"event.sent.success", "event.saved.success"})
                    if (const auto found = counts.find(key); found != counts.end()) settled += found->second;
                return pipeline.getNumEvents() == 0 && settled >= direct;
            });
        }
        pipeline.changeState(vantrel::State::SaveOnly);
        const uint64_t left = pipeline.getNumEvents();
        std::lock_guard lock(mutex);
        std::cout << "events=" << events << " left=" << left;
        for (const auto& [key, value] : counts) std::cout << " " << key << "=" << value;
        std::cout << std::endl;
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
