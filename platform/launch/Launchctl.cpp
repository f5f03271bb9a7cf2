/*
 * Turns a request to run launchctl for a user into one line of JSON appended to a configured file.
 * RunAsUser checks the request, gets the path from RecordFile, builds the line and writes it
 * through a held folder, and a failure at one of these steps gives false. The path is read from
 * the current profile at the time of the request, so a changed profile takes effect without a
 * restart.
 */
#include "platform/launch/Launchctl.h"

#include <fcntl.h>
#include <json/json.h>
#include <unistd.h>

#include "platform/folders/Profile.h"
#include "platform/homefiles/HeldFolder.h"

namespace lumaris::platform::launch {

std::vector<std::string> LoadAgentCommand(const std::string& plistPath) {
    return {kLaunchctl, "load", "-wF", plistPath};
}

std::string RecordFile() {
    const Json::Value& raw = Profile::Current()->Raw();
    // isMember needs an object, so isObject is asked first. A value that is not a string counts as
    // not configured.
    if (!raw.isObject() || !raw.isMember("launchRecordFile") || !raw["launchRecordFile"].isString()) return {};
    return raw["launchRecordFile"].asString();
}

bool RunAsUser(const std::string& account, const std::vector<std::string>& argv) {
    if (account.empty() || argv.empty() || argv[0] != kLaunchctl) return false;
    const std::string file = RecordFile();
    if (file.empty()) return false;
    Json::Value line(Json::objectValue);
    line["account"] = account;
    line["argv"] = Json::Value(Json::arrayValue);
    for (const std::string& arg : argv) line["argv"].append(arg);
    Json::StreamWriterBuilder writer;
    // Without indentation the writer puts the whole object on one line, which the
    // one-line-per-request format needs.
    writer["indentation"] = "";
    const std::string text = Json::writeString(writer, line) + "\n";
    // One write of one line in append mode, through its folder reached by the walk: no link of
    // another user's on the way, and the file itself never a link.
    const size_t slash = file.rfind('/');
    if (slash == std::string::npos) return false;
    // "/a/b.jsonl" gives the folder "/a"; for "/b.jsonl" the slash is at 0 and the cut would be
    // empty, so "/" is named outright.
    const auto folder = homefiles::HeldFolder::Open(slash == 0 ? "/" : file.substr(0, slash), {});
    if (!folder.ok()) return false;
    const int fd = folder.OpenFile(file.substr(slash + 1), O_WRONLY | O_APPEND | O_CREAT, 0600);
    if (fd < 0) return false;
    const ssize_t written = ::write(fd, text.data(), text.size());
    const bool closed = ::close(fd) == 0;
    // A short write counts as a failure, and so does a failed close, which can report a late write
    // error.
    return written == static_cast<ssize_t>(text.size()) && closed;
}

}  // namespace lumaris::platform::launch
