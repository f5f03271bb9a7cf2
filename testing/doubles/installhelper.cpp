// Test double of the install helper ("Orvex Installer").
//
//   "Orvex Installer" --pipename=<name>
//
// The script is the JSON file named by the environment variable LUMARIS_INSTALL_HELPER_SCRIPT:
//   record       file to which every message is appended as one JSON line
//                {"pipe": name, "dir": "in"|"out", "type": n, "data": text}
//   prefix, suffix  the token words (default "ORVEX", "IHK")
//   syncId       msgId of the SYNC it sends ("SYNC")
//   eStatus, signStatus  texts of AUTH_RESP; absent: "true", and signStatus "false" when the
//                tokens do not match the current or the previous minute
//   omitSignStatus  leave signStatus out of AUTH_RESP
//   exitBeforeAuthResp  end after reading AUTH, without an answer
//   connections  how many connections to serve (default 2); each REINIT moves to its pipe name
//
// It speaks the complementary end (context 3) of the installer's pipe pair: sends SYNC, reads AUTH,
// answers AUTH_RESP, then waits for a REINIT and reopens on that name.
#include <json/json.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <pugixml.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/CommBridge.h"
#include "platform/crypto/Digest.h"
#include "platform/ownfiles/ProgramStart.h"

namespace {

constexpr uint32_t kType = 10;
constexpr int kWaitMs = 60000;

Json::Value g_script;

void Record(const std::string& pipe, const char* dir, const CommBridgeMessage& m) {
    const std::string path = g_script.get("record", "").asString();
    if (path.empty()) return;
    Json::Value line;
    line["pipe"] = pipe;
    line["dir"] = dir;
    line["type"] = m.type;
    line["data"] = m.data;
    Json::StreamWriterBuilder w;
    w["indentation"] = "";
    std::ofstream(path, std::ios::app) << Json::writeString(w, line) << "\n";
}

bool Send(CommBridge& bridge, const std::string& pipe, const std::string& data) {
    CommBridgeMessage m;
    m.type = kType;
    m.id = CommBridge::kDefaultId;
    m.data = data;
    Record(pipe, "out", m);
    return bridge.Write(m) == 0;
}

bool Receive(CommBridge& bridge, const std::string& pipe, CommBridgeMessage& m) {
    for (int waited = 0; waited < kWaitMs; waited += 5) {
        const int32_t rc = bridge.Read(m);
        if (rc == 0) {
            Record(pipe, "in", m);
            return m.type != CommBridge::kNoticeType;
        }
        if (rc < 0) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

std::string Hex(const std::vector<uint8_t>& bytes) {
    std::string out;
    char b[3];
    for (uint8_t v : bytes) {
        std::snprintf(b, sizeof b, "%02x", v);
        out += b;
    }
    return out;
}

std::string Md5Token(std::time_t when) {
    struct tm utc {};
    ::gmtime_r(&when, &utc);
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%02d%02d%04d:%02d:%02d", utc.tm_mday, utc.tm_mon + 1, utc.tm_year + 1900,
                  utc.tm_hour, utc.tm_min);
    const std::string text =
        g_script.get("prefix", "ORVEX").asString() + stamp + g_script.get("suffix", "IHK").asString();
    std::vector<uint8_t> digest;
    lumaris::platform::ComputeDigest(lumaris::platform::DigestKind::Md5, text.data(), text.size(), digest);
    return Hex(digest);
}

std::string Message(const std::vector<std::pair<std::string, std::string>>& children) {
    pugi::xml_document doc;
    pugi::xml_node msg = doc.append_child("msg");
    for (const auto& [name, text] : children) msg.append_child(name.c_str()).text().set(text.c_str());
    std::ostringstream out;
    doc.save(out, "", pugi::format_raw);
    return out.str();
}

std::string Field(const std::string& xml, const char* path) {
    pugi::xml_document doc;
    if (!doc.load_string(xml.c_str())) return {};
    return doc.select_node(path).node().text().get();
}

// One connection; the next pipe name, or empty to end.
std::string Serve(const std::string& pipe) {
    CommBridge bridge;
    if (bridge.initCommBridge(3, pipe, true, kWaitMs) != 0) return {};
    std::string next;
    CommBridgeMessage m;
    if (Send(bridge, pipe, Message({{"msgId", g_script.get("syncId", "SYNC").asString()}})) &&
        Receive(bridge, pipe, m) && !g_script.get("exitBeforeAuthResp", false).asBool()) {
        const std::string token = Field(m.data, "/msg/token");
        const std::time_t now = std::time(nullptr);
        const bool genuine = token == Md5Token(now) || token == Md5Token(now - 60);
        std::vector<std::pair<std::string, std::string>> resp = {
            {"msgId", "AUTH_RESP"}, {"eStatus", g_script.get("eStatus", "true").asString()}};
        if (!g_script.get("omitSignStatus", false).asBool())
            resp.emplace_back("signStatus", g_script.get("signStatus", genuine ? "true" : "false").asString());
        if (Send(bridge, pipe, Message(resp)) && Receive(bridge, pipe, m) &&
            Field(m.data, "/msg/msgId") == "REINIT")
            next = Field(m.data, "/msg/pipeName");
    }
    bridge.closeBridge();
    return next;
}

}  // namespace

int main(int argc, char** argv) {
    lumaris::platform::ownfiles::StartProgram();
    std::string pipe;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--pipename=", 0) == 0) pipe = arg.substr(11);
    }
    if (const char* script = std::getenv("LUMARIS_INSTALL_HELPER_SCRIPT")) {
        std::ifstream in(script);
        Json::CharReaderBuilder reader;
        std::string errors;
        if (!Json::parseFromStream(reader, in, &g_script, &errors)) return 2;
    }
    int connections = g_script.get("connections", 2).asInt();
    while (!pipe.empty() && connections-- > 0) pipe = Serve(pipe);
    return 0;
}
