/*
 * Starts the install helper and hands it the name of the user's pipe. launchInstallHelper picks
 * the first candidate that exists, checks its code, runs it with a new pipe name and then does the
 * handshake: the helper sends SYNC, this side answers AUTH with tokens built from two words and
 * the time, and the helper replies AUTH_RESP. Only after that does REINIT carry the user's pipe
 * name across, and the channel closes. Each message is a small msg document told apart by its
 * msgId. bridge_ exists from construction on and is replaced for each connection.
 */
#include "installer/instances/InstallHelperInterface.h"

#include <unistd.h>

#include <cstdio>
#include <thread>

#include "foundation/CryptUtils.h"
#include "foundation/FileUtils.h"
#include "foundation/StringUtils.h"
#include "foundation/XmlDocument.h"
#include "installer/app/ApplicationContext.h"
#include "installer/config/ModuleLog.h"
#include "platform/crypto/Digest.h"
#include "platform/process/Spawn.h"

namespace {

constexpr const char* kTag = "InstallHelperInterface";
constexpr uint32_t kPollMs = 10;
constexpr OOBEUtils::WellKnownFolderId kInstallerFolderId = 20;
constexpr OOBEUtils::WellKnownFolderId kCommonFolderId = 35;

// "/a/b" gives "/a", "/a" gives "/" and "a" gives ".". A trailing slash is not stripped first:
// "/a/b/" gives "/a/b".
std::string Dirname(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// High half first and two digits for each byte, so 0x05 becomes "05". A 16-byte MD5 digest gives
// 32 characters, a SHA-256 digest 64.
std::string Hex(const std::vector<uint8_t>& bytes) {
    static const char* kDigits = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0x0f]);
    }
    return out;
}

bool IsUpperWord(const std::string& word, size_t length) {
    if (word.size() != length) return false;
    for (char c : word)
        if (c < 'A' || c > 'Z') return false;
    return true;
}

// A "<msg>" document with text elements.
std::string BuildMessage(const std::vector<std::pair<const char*, std::string>>& children) {
    XmlDocument doc;
    doc.Create();
    XmlDocument::Node root;
    // An empty string reports failure; writeMessage turns it into -1 and sends nothing.
    if (!doc.LoadString("<msg/>") || !doc.GetRootElement(root)) return {};
    for (const auto& [name, text] : children) XmlDocument::AppendTextElement(name, text, root);
    std::string out;
    doc.ToString(out);
    return out;
}

}  // namespace

InstallHelperInterface::InstallHelperInterface() : bridge_(std::make_unique<CommBridge>()) {}

InstallHelperInterface::~InstallHelperInterface() { closeChannel(); }

void InstallHelperInterface::setTiming(const InstallHelperTiming& timing) { timing_ = timing; }

// The flag, not the list, records that candidates were given: an empty list then means no helper
// at all rather than the default places.
void InstallHelperInterface::setCandidates(const std::vector<std::string>& candidates) {
    candidates_ = candidates;
    candidatesSet_ = true;
}

// The default list has two entries in a fixed order. A folder that cannot be found leaves an empty
// string, which launchInstallHelper skips, so the last entry, the one it logs, still stands for
// the common folder.
std::vector<std::string> InstallHelperInterface::candidates() const {
    if (candidatesSet_) return candidates_;
    std::vector<std::string> out;
    std::string folder;
    if (OOBEUtils::GetWellKnownFolder(kInstallerFolderId, folder) && !folder.empty())
        out.push_back(Dirname(folder) + "/ElevationManager/" + kHelperName);
    else
        out.emplace_back();
    folder.clear();
    if (OOBEUtils::GetWellKnownFolder(kCommonFolderId, folder) && !folder.empty())
        out.push_back(folder + "/ElevationManager/" + kHelperName);
    else
        out.emplace_back();
    return out;
}

void InstallHelperInterface::sleepFor(std::chrono::milliseconds duration) {
    if (timing_.sleep)
        timing_.sleep(duration);
    else
        std::this_thread::sleep_for(duration);
}

// UTC text down to the minute: 0 gives "01011970:00:00". tm_mon counts from 0 and tm_year from
// 1900, hence the additions. Seconds are left out, so moments within one minute give the same
// tokens.
std::string InstallHelperInterface::tokenTimeStamp(std::time_t when) {
    struct tm utc {};
    ::gmtime_r(&when, &utc);
    char text[32];
    std::snprintf(text, sizeof text, "%02d%02d%04d:%02d:%02d", utc.tm_mday, utc.tm_mon + 1, utc.tm_year + 1900,
                  utc.tm_hour, utc.tm_min);
    return text;
}

void InstallHelperInterface::computeTokens(const std::string& prefix, const std::string& suffix, std::time_t when,
                                           std::string& token, std::string& token2) {
    // Both tokens digest the same text; with a five-letter prefix and a three-letter suffix it is
    // 5 + 14 + 3 = 22 characters. The tokens are cleared first, so a digest that fails leaves its
    // token empty, not stale.
    const std::string text = prefix + tokenTimeStamp(when) + suffix;
    std::vector<uint8_t> digest;
    token.clear();
    token2.clear();
    if (lumaris::platform::ComputeDigest(lumaris::platform::DigestKind::Md5, text.data(), text.size(), digest))
        token = Hex(digest);
    else
        YVM_LOG(40, kTag, "getSignatureStringOfData failed! for Type 1 ");
    if (lumaris::platform::ComputeDigest(lumaris::platform::DigestKind::Sha256, text.data(), text.size(), digest))
        token2 = Hex(digest);
    else
        YVM_LOG(40, kTag, "getSignatureStringOfData failed! for Type 2 ");
}

// Without an application context the defaults stand. Prefix and suffix are judged separately, so a
// bad prefix does not discard a good suffix.
void InstallHelperInterface::tokenWords(std::string& prefix, std::string& suffix) {
    prefix = kDefaultTokenPrefix;
    suffix = kDefaultTokenSuffix;
    if (!ApplicationContext::exists()) return;
    const ConfigXml& config = ApplicationContext::getInstance()->config;
    const std::string p = config.getSetting("installHelperTokenPrefix", kDefaultTokenPrefix);
    const std::string s = config.getSetting("installHelperTokenSuffix", kDefaultTokenSuffix);
    if (IsUpperWord(p, 5)) {
        prefix = p;
    } else {
        YVM_LOG(40, kTag, "The configured install helper token prefix is not 5 upper-case letters; using the default.");
    }
    if (IsUpperWord(s, 3)) {
        suffix = s;
    } else {
        YVM_LOG(40, kTag, "The configured install helper token suffix is not 3 upper-case letters; using the default.");
    }
}

// True means that the handshake succeeded; the result of sending REINIT does not change it. Only
// the first existing candidate is tried: when its check or its start fails, later places are not.
bool InstallHelperInterface::launchInstallHelper(const std::string& userPipeName) {
    const std::vector<std::string> places = candidates();
    std::string helper;
    for (const std::string& place : places) {
        if (!place.empty() && OOBEUtils::FileExists(place)) {
            helper = place;
            break;
        }
    }
    if (helper.empty()) {
        YVM_LOG(40, kTag, "Install Helper does not exists at path '%s'",
                places.empty() ? "" : places.back().c_str());
        return false;
    }
    YVM_LOG(30, kTag, "Install Helper Path is %s", helper.c_str());

    // A new name for each start, given both to the helper's command line and to this side's
    // bridge; the two must match.
    std::string pipeName;
    OOBEUtils::CreateGUID(pipeName);
    {
        // It runs as root: only the maker's code from a place that no other user can change; the
        // opened, checked file is the one that runs.
        CryptUtils::CheckedCode code(helper);
        if (!code.verified()) {
            YVM_LOG(40, kTag, "Install Helper at %s failed its code check: %s", helper.c_str(),
                    code.why().c_str());
            return false;
        }
        lumaris::platform::SpawnOptions options;
        options.stdinFromNull = true;
        options.closeOtherFds = true;
        // The descriptor comes from code, which therefore has to live until SpawnProgram has
        // returned.
        options.programFd = code.descriptor();
        const lumaris::platform::Spawned spawned =
            lumaris::platform::SpawnProgram({helper, "--pipename=" + pipeName}, options);
        if (!spawned.ok()) {
            YVM_LOG(40, kTag, "Failed to execute the Install Helper process! %s",
                    lumaris::platform::SpawnFailureText(spawned).c_str());
            return false;
        }
        // Nothing here waits for the helper to end; reaping it in the background keeps it from
        // staying a zombie.
        lumaris::platform::ReapInBackground(spawned.pid);
    }

    if (!initCommunicationChannel(pipeName)) {
        YVM_LOG(40, kTag, "Handshake with OKMHelper failed");
        return false;
    }
    sendReinitPacket(userPipeName);
    closeChannel();
    return true;
}

bool InstallHelperInterface::initCommunicationChannel(const std::string& pipeName) {
    // A fresh bridge: nothing queued from an earlier connection is taken for an answer.
    closeChannel();
    bridge_ = std::make_unique<CommBridge>();
    auto fail = [this](const char* message) {
        YVM_LOG(40, kTag, "%s", message);
        closeChannel();
        return false;
    };
    if (bridge_->initCommBridge(1, pipeName, true, timing_.openTimeoutMs) != 0)
        return fail("Problem initializing Communication Channel.");
    std::string data;
    // The helper speaks first: AUTH goes out only after a valid SYNC, and its answer has a timeout
    // of its own. Each failed step leaves through fail, so a caller that gets false finds the
    // channel closed.
    if (!readPacket(data, timing_.syncTimeoutMs)) return fail("Did not receive SYNC pkt.");
    if (!validateSync(data)) return fail("Validation of SYNC pkt failed!");
    if (!sendAuth()) return fail("Could not send AUTH pkt.");
    if (!readPacket(data, timing_.authRespTimeoutMs)) return fail("Did not receive AUTH_RESP pkt");
    if (!validateAuthResp(data)) return fail("Validation of AUTH_RESP pkt failed");
    return true;
}

bool InstallHelperInterface::validateSync(const std::string& data) const {
    XmlDocument doc;
    doc.Create();
    std::string id;
    return doc.LoadString(data) && doc.SelectValue("/msg/msgId", id) && id == "SYNC";
}

// Both status elements must be present, and the text "false" in either refuses the helper. eStatus
// is looked at first, so when both are false only the elevation message is logged.
bool InstallHelperInterface::validateAuthResp(const std::string& data) const {
    XmlDocument doc;
    doc.Create();
    std::string id;
    if (!doc.LoadString(data) || !doc.SelectValue("/msg/msgId", id) || id != "AUTH_RESP") return false;
    if (!doc.SelectNode("/msg/eStatus")) return false;
    std::string elevated;
    doc.SelectValue("/msg/eStatus", elevated);
    if (elevated == "false") {
        YVM_LOG(40, kTag, "Install Helper is not elevated");
        return false;
    }
    if (!doc.SelectNode("/msg/signStatus")) return false;
    std::string genuine;
    doc.SelectValue("/msg/signStatus", genuine);
    if (genuine == "false") {
        YVM_LOG(40, kTag, "Install Helper is not genuine");
        return false;
    }
    return true;
}

bool InstallHelperInterface::sendAuth() {
    std::string prefix, suffix, token, token2;
    tokenWords(prefix, suffix);
    computeTokens(prefix, suffix, timing_.now ? timing_.now() : std::time(nullptr), token, token2);
    std::vector<std::pair<const char*, std::string>> children = {
        {"msgId", "AUTH"}, {"token", token}, {"pid", std::to_string(::getpid())}};
    // token2 is left out when its digest failed; token is sent in either case.
    if (!token2.empty()) children.emplace_back("token2", token2);
    const int32_t written = writeMessage(BuildMessage(children));
    if (written < 0) {
        YVM_LOG(50, kTag, "QWM: error sending AUTH CBPacket : %d", written);
        return false;
    }
    return true;
}

int32_t InstallHelperInterface::writeMessage(const std::string& xml) {
    // An empty text is a message that could not be built. -1 reads as a failure in both callers:
    // sendAuth tests for below 0, sendReinitPacket for exactly 0.
    if (xml.empty()) return -1;
    CommBridgeMessage message;
    message.type = kMessageType;
    message.id = CommBridge::kDefaultId;
    message.data = xml;
    return bridge_->Write(message);
}

bool InstallHelperInterface::sendReinitPacket(const std::string& pipeName) {
    if (pipeName.empty()) return false;
    return writeMessage(BuildMessage({{"msgId", "REINIT"}, {"pipeName", pipeName}})) == 0;
}

bool InstallHelperInterface::readPacket(std::string& data, uint32_t timeoutMs) {
    // The timeout is counted in reads, not by the clock: 1000 ms is 100 reads with a 10 ms sleep
    // after each empty one, and below 10 ms there is no read. Time spent inside Read comes on top.
    const uint32_t polls = timeoutMs / kPollMs;
    for (uint32_t i = 0; i < polls; ++i) {
        // A workflow that is being stopped does not wait out the helper's hour.
        if (ApplicationContext::exists() && ApplicationContext::getInstance()->stopRequested) break;
        CommBridgeMessage message;
        // 0 is a message, below 0 an error that ends the wait, above 0 nothing yet.
        const int32_t rc = bridge_->Read(message);
        if (rc == 0) {
            data = message.data;
            return true;
        }
        if (rc < 0) {
            YVM_LOG(40, kTag, "ReadPacket returned error : %d", rc);
            break;
        }
        sleepFor(std::chrono::milliseconds(kPollMs));
    }
    // A stop request and a read error end here too, so this line alone does not prove that the
    // time ran out. data is unchanged.
    YVM_LOG(40, kTag, "time out in reading from pipe");
    return false;
}

// Called before a connection, after a failed handshake, after REINIT and from the destructor, so
// closeBridge has to accept a bridge that was never opened or is closed already.
void InstallHelperInterface::closeChannel() { bridge_->closeBridge(); }
