// Reads one JSON document through the product's guarded reader and says what became of it.
//   json_read [--max-depth N] [--max-bytes N] [--bridge] [FILE]   (standard input without FILE)
// --bridge reads it as a page-bridge message of an installer page with the token "token".
// Prints "read: <compact JSON>" (exit 0) or "refused: <reason>" (exit 1).
#include <json/writer.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <string>

#include "platform/json/ReadJson.h"
#include "platform/ownfiles/ProgramStart.h"
#include "platform/ui/BridgeMessage.h"
#include "tools/ReadNamedFile.h"

static int Main(int argc, char** argv) {
    lumaris::platform::JsonLimits limits;
    bool bridge = false;
    std::string file;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--max-depth" && i + 1 < argc) {
            limits.maxDepth = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
        } else if (arg == "--max-bytes" && i + 1 < argc) {
            limits.maxBytes = std::strtoull(argv[++i], nullptr, 10);
        } else if (arg == "--bridge") {
            bridge = true;
        } else if (file.empty() && (arg.empty() || arg[0] != '-' || arg == "-")) {
            file = arg;
        } else {
            std::cerr << "usage: json_read [--max-depth N] [--max-bytes N] [--bridge] [FILE]\n";
            return 2;
        }
    }
    std::string text;
    if (file.empty() || file == "-") {
        text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    } else {
        std::string why;
        if (!lumaris::tools::ReadNamedFile(file, limits.maxBytes, text, why)) {
            std::cerr << "cannot read " << file << ": " << why << "\n";
            return 2;
        }
    }
    if (bridge) {
        const auto call = lumaris::platform::ui::ReadBridgeMessage(text, "lumaris://app/index.html", "token");
        if (!call) {
            std::cout << "refused: not a bridge call of this page\n";
            return 1;
        }
        std::cout << "read: " << call->method;
        for (const std::string& arg : call->args) std::cout << " [" << arg << "]";
        std::cout << "\n";
        return 0;
    }
    Json::Value value;
    std::string error;
    if (!lumaris::platform::ReadJson(text, value, &error, limits)) {
        std::cout << "refused: " << error << "\n";
        return 1;
    }
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    writer["commentStyle"] = "None";
    std::cout << "read: " << Json::writeString(writer, value) << "\n";
    return 0;
}

int main(int argc, char** argv) {
    return lumaris::platform::ownfiles::RunProgram({"json_read", 1}, argc, argv, Main);
}
