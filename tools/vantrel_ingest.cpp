// Tries the telemetry SDK's ingest engine from a shell.
//
//   vantrel_ingest config
//       prints every field of the built-in ingest record and of the session record (the latter
//       after VANTREL_CONFIG_RESERVED_LOG_LEVEL), one "key=value" a line, under "[ingest]" and
//       "[session]".
//   vantrel_ingest gzip
//       writes the gzip stream of standard input to standard output (the request body form).
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "vantrel/core/logging/FormattedLogger.h"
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
    std::cerr << "usage: vantrel_ingest config | gzip\n";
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

}  // namespace

int main(int argc, char** argv) {
    vantrel::setLogger(std::make_unique<StderrLogger>(vantrel::LogLevel::warn));
    if (argc < 2) return Usage();
    const std::string command = argv[1];
    if (command == "config" && argc == 2) return Config();
    if (command == "gzip" && argc == 2) return Gzip();
    return Usage();
}
