#pragma once
// The install helper's end of the pipe pair, played in process, and the install helper double
// placed and signed for a run.
#include <json/json.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/CommBridge.h"
#include "foundation/XmlDocument.h"
#include "installer/products/tests/MakerSigning.h"
#include "testing/support/JsonText.h"
#include "testing/support/ToolPaths.h"

// Waits (generously, in real time) until pred holds.
inline bool WaitUntil(const std::function<bool()>& pred) {
    for (int i = 0; i < 10000; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return pred();
}

// Plays the helper on one connection: sends `sync`, reads AUTH, answers `authResp` (unless
// closeAfterAuth), then collects what else arrives until it is destroyed. With silent it sends
// nothing at all; with syncOnly it sends only the SYNC.
class HelperPeer {
public:
    struct Script {
        std::string sync = "<msg><msgId>SYNC</msgId></msg>";
        std::string authResp = "<msg><msgId>AUTH_RESP</msgId><eStatus>true</eStatus><signStatus>true</signStatus></msg>";
        bool silent = false;
        bool syncOnly = false;
        bool closeAfterAuth = false;
    };

    HelperPeer(const std::string& pipe, Script script) : script_(std::move(script)) {
        thread_ = std::thread([this, pipe] { run(pipe); });
    }
    ~HelperPeer() {
        stop_ = true;
        thread_.join();
    }

    std::vector<std::string> received() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }
    // Waits (generously, in real time) until n messages arrived.
    bool waitForReceived(size_t n) const {
        return WaitUntil([&] { return received().size() >= n; });
    }

private:
    void send(const std::string& text) {
        CommBridgeMessage m;
        m.type = 10;
        m.id = CommBridge::kDefaultId;
        m.data = text;
        bridge_.Write(m);
    }
    bool receive() {
        while (!stop_) {
            CommBridgeMessage m;
            const int32_t rc = bridge_.Read(m);
            if (rc < 0) return false;
            if (rc == 0) {
                if (m.type == CommBridge::kNoticeType) return false;
                std::lock_guard<std::mutex> lock(mutex_);
                received_.push_back(m.data);
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
    void run(const std::string& pipe) {
        if (bridge_.initCommBridge(3, pipe, true, 20000) != 0) return;
        if (!script_.silent) {
            send(script_.sync);
            if (!script_.syncOnly && receive()) {
                if (script_.closeAfterAuth) {
                    bridge_.closeBridge();
                    return;
                }
                send(script_.authResp);
                while (receive()) {
                }
            }
        }
        while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        bridge_.closeBridge();
    }

    Script script_;
    CommBridge bridge_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<std::string> received_;
    std::thread thread_;
};

// The child elements of a "<msg>" document: (name, text) in order.
inline std::vector<std::pair<std::string, std::string>> MessageFields(const std::string& xml) {
    std::vector<std::pair<std::string, std::string>> out;
    pugi::xml_document doc;
    if (!doc.load_string(xml.c_str())) return out;
    for (pugi::xml_node child : doc.child("msg").children()) out.emplace_back(child.name(), child.text().get());
    return out;
}

// The install helper double at path, signed by cert (unsigned when null), with its script.
inline void PlaceInstallHelper(const std::string& path, const lumaris::testing::TestCertificate* cert) {
    namespace fs = std::filesystem;
    fs::create_directories(fs::path(path).parent_path());
    fs::remove(path);
    fs::remove(path + ".sig");
    fs::copy_file(lumaris::testing::InstallHelperDouble(), path);
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    if (cert) MakerSigning::Sign(path, *cert);
}

// Points the double at a script for the scope; its record file is "<folder>/helper-record.jsonl".
class InstallHelperScript {
public:
    InstallHelperScript(const std::string& folder, Json::Value script = Json::Value(Json::objectValue))
        : path_(folder + "/helper-script.json"), record_(folder + "/helper-record.jsonl") {
        script["record"] = record_;
        std::ofstream(path_) << script.toStyledString();
        ::setenv("LUMARIS_INSTALL_HELPER_SCRIPT", path_.c_str(), 1);
    }
    ~InstallHelperScript() { ::unsetenv("LUMARIS_INSTALL_HELPER_SCRIPT"); }

    const std::string& record() const { return record_; }
    // The recorded messages: {pipe, dir, type, data}.
    std::vector<Json::Value> lines() const { return lumaris::testing::ParseJsonLines(record_); }
    bool waitForLines(size_t n) const {
        return WaitUntil([&] { return lines().size() >= n; });
    }

private:
    std::string path_;
    std::string record_;
};
