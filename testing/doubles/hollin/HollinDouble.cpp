// Test double of the suite messaging wrapper library "HollinWrapper.dylib" with a scripted desktop
// service behind it. It exports initializeHollin, closeHollin (unless built without it) and
// sendMessage, records what the installer hands it, and answers from a thread of its own.
//
// The script is the JSON file named by LUMARIS_HOLLIN_SCRIPT, read by initializeHollin. Keys, all
// optional:
//   initResult  what initializeHollin returns (default 0)
//   record      file rewritten after each call: {"client": ..., "sent": [{"topic", "data",
//               "destination", "fourth", "fifth"}...], "closed": bool}
//   onInit      messages [{"topic": t, "data": d}...] delivered after initializeHollin
//   replies     {sent topic: [messages]}: delivered after each send of that topic
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>

#include "installer/products/SuiteMessageRecord.h"

namespace {

std::mutex gMutex;
std::condition_variable gWake;
std::deque<std::pair<std::string, std::string>> gQueue;
std::thread gThread;
bool gStop = false;
HollinReceiveFunction gReceive = nullptr;
Json::Value gScript(Json::objectValue);
Json::Value gRecord(Json::objectValue);

void WriteRecordLocked() {
    const std::string path = gScript.get("record", "").asString();
    if (path.empty()) return;
    const std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::trunc);
        out << Json::writeString(Json::StreamWriterBuilder(), gRecord);
    }
    std::rename(tmp.c_str(), path.c_str());
}

void QueueLocked(const Json::Value& messages) {
    for (const auto& message : messages)
        gQueue.emplace_back(message.get("topic", "").asString(), message.get("data", "").asString());
    gWake.notify_all();
}

// The desktop service's side: delivers queued messages one by one, outside the lock.
void Deliver() {
    std::unique_lock<std::mutex> lock(gMutex);
    for (;;) {
        gWake.wait(lock, [] { return gStop || !gQueue.empty(); });
        if (gStop) return;
        auto [topic, data] = gQueue.front();
        gQueue.pop_front();
        HollinReceiveFunction receive = gReceive;
        lock.unlock();
        SuiteMessageRecord record{topic.c_str(), data.c_str(), "QWDI", "", 0};
        if (receive) receive(&record);
        lock.lock();
    }
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int32_t initializeHollin(HollinLogFunction log,
                                                                            const char* clientName,
                                                                            HollinReceiveFunction receive) {
    std::lock_guard<std::mutex> lock(gMutex);
    gScript = Json::Value(Json::objectValue);
    if (const char* path = std::getenv("LUMARIS_HOLLIN_SCRIPT"); path && *path) {
        std::ifstream in(path);
        Json::CharReaderBuilder reader;
        std::string errors;
        Json::parseFromStream(reader, in, &gScript, &errors);
    }
    gRecord = Json::Value(Json::objectValue);
    gRecord["client"] = clientName ? clientName : "";
    gRecord["sent"] = Json::Value(Json::arrayValue);
    gRecord["closed"] = false;
    WriteRecordLocked();
    const int32_t result = gScript.get("initResult", 0).asInt();
    if (log) log(30, "HOLLIN", "HollinWrapper", "", "", "client %s registered with result %d",
                 clientName ? clientName : "", result);
    if (result != 0) return result;
    gReceive = receive;
    gStop = false;
    if (!gThread.joinable()) gThread = std::thread(Deliver);
    QueueLocked(gScript["onInit"]);
    return 0;
}

#ifndef LUMARIS_HOLLIN_WITHOUT_CLOSE
extern "C" __attribute__((visibility("default"))) void closeHollin() {
    {
        std::lock_guard<std::mutex> lock(gMutex);
        gStop = true;
        gQueue.clear();
        gWake.notify_all();
    }
    if (gThread.joinable()) gThread.join();
    std::lock_guard<std::mutex> lock(gMutex);
    gReceive = nullptr;
    gRecord["closed"] = true;
    WriteRecordLocked();
}
#endif

extern "C" __attribute__((visibility("default"))) void sendMessage(SuiteMessageRecord* record) {
    if (!record) return;
    std::lock_guard<std::mutex> lock(gMutex);
    Json::Value sent(Json::objectValue);
    sent["topic"] = record->topic ? record->topic : Json::Value();
    sent["data"] = record->data ? record->data : Json::Value();
    sent["destination"] = record->destination ? record->destination : Json::Value();
    sent["fourth"] = record->fourth ? record->fourth : Json::Value();
    sent["fifth"] = static_cast<Json::UInt64>(record->fifth);
    gRecord["sent"].append(sent);
    WriteRecordLocked();
    if (record->topic && gScript["replies"].isObject()) QueueLocked(gScript["replies"][record->topic]);
}
