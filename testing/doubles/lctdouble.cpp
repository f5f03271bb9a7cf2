// The log collector tool's stand-in. It does what the JSON script named by LUMARIS_LCT_DOUBLE_SCRIPT
// says:
//   "waitForFile": path   - waits until the file exists before going on
//   "logsFolder": path    - where the archives go (created when missing)
//   "archives": [names]   - files written there; "{pid}" becomes this process's id
//   "record": path        - written last: the arguments, the log ids of the configuration file, and
//                           the token file's mode and content as the configuration names it
//   "exitCode": n         - the exit code
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include <json/json.h>
#include <pugixml.hpp>

namespace {

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void Replace(std::string& text, const std::string& what, const std::string& with) {
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
}

// What the tool sees of its configuration and token file.
Json::Value Inspect(const std::string& configPath) {
    Json::Value out(Json::objectValue);
    out["logIds"] = Json::Value(Json::arrayValue);
    pugi::xml_document doc;
    if (!doc.load_file(configPath.c_str())) {
        out["config"] = "unreadable";
        return out;
    }
    out["config"] = "ok";
    std::string tokenPath;
    for (pugi::xml_node log : doc.child("logs").children("log")) {
        out["logIds"].append(log.attribute("id").value());
        if (std::string(log.attribute("id").value()) == "TAV") tokenPath = log.attribute("value").value();
    }
    struct stat st {};
    if (tokenPath.empty() || ::lstat(tokenPath.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        out["token"] = "missing";
        return out;
    }
    out["tokenMode"] = static_cast<Json::UInt>(st.st_mode & 07777);
    out["token"] = ReadFile(tokenPath);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const char* scriptPath = std::getenv("LUMARIS_LCT_DOUBLE_SCRIPT");
    Json::Value script;
    if (scriptPath) {
        std::istringstream in(ReadFile(scriptPath));
        Json::CharReaderBuilder builder;
        std::string errors;
        Json::parseFromStream(builder, in, &script, &errors);
    }
    const std::string wait = script["waitForFile"].asString();
    for (int i = 0; !wait.empty() && !std::filesystem::exists(wait); ++i) {
        if (i > 12000) return 99;  // two minutes: give up
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    Json::Value record(Json::objectValue);
    record["pid"] = static_cast<Json::Int>(::getpid());
    record["args"] = Json::Value(Json::arrayValue);
    std::string configPath;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        record["args"].append(arg);
        if (arg.rfind("configFile=", 0) == 0) configPath = arg.substr(11);
    }
    record["seen"] = Inspect(configPath);

    const std::string logs = script["logsFolder"].asString();
    if (!logs.empty()) {
        std::filesystem::create_directories(logs);
        for (const auto& name : script["archives"]) {
            std::string file = name.asString();
            Replace(file, "{pid}", std::to_string(::getpid()));
            std::ofstream(logs + "/" + file) << "archive";
        }
    }
    const std::string recordPath = script["record"].asString();
    if (!recordPath.empty()) {
        Json::StreamWriterBuilder writer;
        std::ofstream(recordPath) << Json::writeString(writer, record);
    }
    return script["exitCode"].asInt();
}
