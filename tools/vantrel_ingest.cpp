// Tries the telemetry SDK's ingest engine from a shell.
//
//   vantrel_ingest config
//       prints every field of the built-in ingest record and of the session record (the latter
//       after VANTREL_CONFIG_RESERVED_LOG_LEVEL), one "key=value" a line, under "[ingest]" and
//       "[session]".
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "vantrel/core/logging/FormattedLogger.h"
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
    std::cerr << "usage: vantrel_ingest config\n";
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

}  // namespace

int main(int argc, char** argv) {
    vantrel::setLogger(std::make_unique<StderrLogger>(vantrel::LogLevel::warn));
    if (argc < 2) return Usage();
    const std::string command = argv[1];
    if (command == "config" && argc == 2) return Config();
    return Usage();
}
