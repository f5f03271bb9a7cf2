// Every road that runs as root for the console user, attacked through what it touches: a first,
// normal run records every entry of the user's home and of the shared temporary folder that the
// road opened, made, changed or removed; then each such entry in turn is a link into a root-only
// sentinel folder (made before the run, a hard link for files, or swapped in and out by a child of
// the console user while the road runs), and each name the road made in the shared temporary folder
// is pre-made by a second user as a file, a folder, a link or a FIFO; each file is also a FIFO and a
// huge sparse file of the user's, and each lock's key holds another user's set. Any event in the
// sentinel, any run that outlives its bound or ends by a signal, a file grown past any rotation
// size, a sanitizer report and a program of the user's run as root fail the row, named by road,
// layout and entry.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/value.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "foundation/StringUtils.h"
#include "installer/app/tests/elevated/ChildBundle.h"
#include "installer/products/tests/MakerSigning.h"
#include "installer/workflow/InstallerLocks.h"
#include "testing/fixtures/FixtureServer.h"
#include "testing/fixtures/HttpProfile.h"
#include "testing/fixtures/PackageFixture.h"
#include "testing/fixtures/SignedInRoad.h"
#include "platform/process/Spawn.h"
#include "testing/fixtures/TestPki.h"
#include "testing/fixtures/ingest/FakeIngestServer.h"
#include "testing/hostile/HostileHome.h"
#include "testing/support/ChildWait.h"
#include "testing/support/LockHolder.h"
#include "testing/support/RunProcess.h"
#include "testing/support/ToolPaths.h"
#include "testing/zip/ZipWriter.h"
#include "vantrel/service/ServiceRequests.h"

namespace fs = std::filesystem;
using hostile::Kind;
using hostile::World;
using lumaris::testing::WriteFile;

namespace {

// A road's run past this is a hang when its processes no longer work; one that still works may go on
// to kRunCap (a loaded machine's run). The child is killed and the row fails.
constexpr std::chrono::seconds kRunBound{60};
constexpr std::chrono::seconds kRunCap{240};
// A swap row runs its road this many times, the child swapping all along: several chances at a race.
constexpr int kSwapRuns = 3;
// No file a road writes may grow past this (the largest rotation size is 50 MiB); a road's files are
// also limited to twice as much (RLIMIT_FSIZE), so that a copy without a bound stops there.
constexpr long long kGrowthBound = 100LL * 1024 * 1024;
// A program the road left behind has this long to record its start (it is already starting).
constexpr std::chrono::seconds kProgramBound{5};
constexpr const char* kServicePath = "/core/v1/applications";

// What every road shares, made once per program: the signing authorities, the silent installer's
// package layout, the elevated child's bundle and the local servers.
struct Kit {
    lumaris::testing::TempDir dir;
    MakerSigning signing{dir.Path()};
    lumaris::testing::FixtureServer server;
    lumaris::testing::TestPki ingestPki{{vantrel::service::ingest::kStageHost, vantrel::service::ingest::kProductionHost}};
    std::unique_ptr<lumaris::testing::FakeIngestServer> ingest;
    std::string installExe;
    std::string childExe;
    // The held roads' archive (root's, outside the home) and the package server that serves it as a
    // package with an extract action, with its manifest as a file.
    lumaris::testing::PackageFixture packages;
    std::string archive;
    std::string manifest;
    // A disk image made from a folder, served as a package with an extract action.
    lumaris::testing::PackageFixture imagePackages;
    std::string imageManifest;

    Kit() {
        const std::string esd = dir.Path() + "/esd";
        fs::create_directories(esd);
        fs::copy(LUMARIS_INSTALL_BUNDLE, esd + "/Lumaris Installer.app",
                 fs::copy_options::recursive | fs::copy_options::copy_symlinks | fs::copy_options::create_hard_links);
        // The program stays a second link of the build's (it is large); the resources the installer
        // reads are files of their own, with one link, as an installed bundle's are.
        for (const auto& entry :
             fs::recursive_directory_iterator(esd + "/Lumaris Installer.app/Contents/Resources")) {
            if (!entry.is_regular_file() || entry.is_symlink()) continue;
            const std::string own = entry.path().string() + ".own";
            fs::copy_file(entry.path(), own);
            fs::rename(own, entry.path());
        }
        WriteFile(esd + "/packages/ApplicationInfo.xml",
                  "<application><name>Lumaris</name><version>5.2.0</version><platform>osx10</platform></application>");
        WriteFile(esd + "/packages/Lumaris.app/Contents/Info.plist",
                  "<plist><dict><key>CFBundleShortVersionString</key><string>5.2.0</string></dict></plist>");
        WriteFile(esd + "/packages/Lumaris.app/Contents/MacOS/Lumaris", "sample desktop application");
        MakerSigning::Sign(esd + "/packages/Lumaris.app", signing.maker);
        MakerSigning::PlaceVoz(esd + "/resources/OrvexVOZ.dylib", &signing.maker);
        WriteFile(dir.Path() + "/voz-script.json", "{}");
        installExe = esd + "/Lumaris Installer.app/Contents/MacOS/Install";

        const std::string list = elevated_tests::ApplicationList(server.Origin(), "5.2.1");
        server.Route(kServicePath, [list](const lumaris::testing::LoggedRequest&) {
            return lumaris::testing::Answer::Status(200, list);
        });
        server.ServeFile("/payload.bin", std::string(256 * 1024, 'p'));
        childExe = elevated_tests::InstallChildBundle(dir.Path() + "/child", server.Url(kServicePath));

        lumaris::testing::FakeIngestServer::Options options;
        options.certificatePem = ingestPki.Server().certificatePem;
        options.privateKeyPem = ingestPki.Server().privateKeyPem;
        ingest = std::make_unique<lumaris::testing::FakeIngestServer>(options);

        // Files, then a folder entry and a file in it, then the file a run makes last.
        archive = dir.Path() + "/pkg.zip";
        if (!lumaris::testing::WriteZip(archive, {lumaris::testing::FileEntry("f001.txt", "the first entry\n"),
                                                  lumaris::testing::FolderEntry("docs/"),
                                                  lumaris::testing::FileEntry("docs/readme.txt", "the folder's entry\n"),
                                                  lumaris::testing::FileEntry("f300.txt", "the last entry\n")}))
            throw std::runtime_error("could not write " + archive);
        lumaris::testing::PackageAsset asset;
        asset.name = "package.zip";
        asset.content = lumaris::testing::ReadFile(archive);
        asset.extractAction = true;
        packages.Publish(asset);
        manifest = dir.Path() + "/manifest.xml";
        WriteFile(manifest, packages.ManifestText());

        const std::string volume = dir.Path() + "/volume";
        WriteFile(volume + "/App.app/Contents/Info.plist", "<plist/>");
        WriteFile(volume + "/read me.txt", "the volume's file\n");
        fs::create_symlink("read me.txt", volume + "/link");
        const std::string image = dir.Path() + "/package.dmg";
        const auto made = lumaris::platform::RunTool({lumaris::testing::HdiutilTool(), "create", "-srcfolder", volume, image});
        if (!made.started || made.exitStatus != 0) throw std::runtime_error("could not make " + image + ": " + made.output);
        lumaris::testing::PackageAsset imageAsset;
        imageAsset.name = "package.dmg";
        imageAsset.type = "DMG";
        imageAsset.content = lumaris::testing::ReadFile(image);
        imageAsset.extractAction = true;
        imagePackages.Publish(imageAsset);
        imageManifest = dir.Path() + "/image-manifest.xml";
        WriteFile(imageManifest, imagePackages.ManifestText());
    }
};

// The kit itself is never destroyed (its servers outlive every world), but its folders go when the
// program ends.
struct KitFolderRemoval {
    std::vector<std::string> paths;
    ~KitFolderRemoval() {
        for (const std::string& path : paths) {
            std::error_code ignored;
            fs::remove_all(path, ignored);
        }
    }
};

Kit& TheKit() {
    static Kit* kit = new Kit();
    static KitFolderRemoval removal{{kit->dir.Path(), fs::path(kit->ingestPki.CaFile()).parent_path().string()}};
    return *kit;
}

struct RunResult {
    bool hung = false;
    int exitCode = -1;
    int signal = 0;  // the signal that ended the road, when one did
    std::string output;
    // What the programs the road started for the person recorded that is root's; how many started.
    std::string programFaults;
    int programs = 0;
    // What the programs of a hung run waited on, taken before they were killed.
    std::string hangReport;
    // How the road's leader ended when it did without saying the road's end.
    std::string leaderEnd;
    // Why the road was not started, when it was not.
    std::string notStarted;
    // Whether the traced swap the row asked for was done, and the entry exchanged.
    bool swapped = false;
    std::string swappedAt;
};

// The end of a run: waits for the record of the programs the road left behind (a road that opens
// one for the person), judges it and lets them and the session go.
void FinishRun(World& world, hostile::RoadRun& run, RunResult& result) {
    const std::string record = world.Witnesses() + "/ran";
    // A program makes the record before it writes its line: a record is there once a whole line is.
    const auto recorded = [&] {
        std::ifstream in(record, std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return !text.empty() && text.back() == '\n';
    };
    if (world.opensProgram && run.ProgramsLeft()) lumaris::testing::WaitUntilQuietly(recorded, kProgramBound);
    result.programFaults = hostile::ProgramFaults(record, run.Session(), run.RootKeyring());
    result.swapped = run.Swapped();
    result.signal = run.Signal();
    result.swappedAt = run.SwappedAt();
    result.leaderEnd = run.LeaderEnd();
    if (!run.Failure().empty()) result.programFaults += "\n    the road's leader said: " + run.Failure();
    std::ifstream lines(record);
    for (std::string line; std::getline(lines, line);) ++result.programs;
    ::unlink(record.c_str());
    WriteFile(world.Witnesses() + "/release", "");
    run.Release();
    result.output = run.Output();
}

hostile::RoadRun::Options RunOptions(World& world) {
    hostile::RoadRun::Options options;
    options.outputFile = world.RootOutput();
    // A road's files stop at twice the growth bound: a copy without a bound ends there.
    options.fileLimit = 2 * kGrowthBound;
    options.swapWhen = world.swapWhen;
    options.swapUnder = world.swapUnder;
    options.swapPrefix = world.swapPrefix;
    options.swapEntry = world.swapEntry;
    options.swapSpare = world.swapSpare;
    return options;
}

// Runs a road to its end (killed past kRunBound) from root's terminal.
RunResult RunBounded(World& world, const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
    RunResult result;
    ::unlink((world.Witnesses() + "/release").c_str());
    hostile::RoadRun run(argv, env, RunOptions(world));
    if (!run.Started()) {
        result.notStarted = run.StartFailure();
        return result;
    }
    if (!run.EndedWhileWorking(&result.exitCode, kRunBound, kRunCap)) {
        result.hung = true;
        result.hangReport = run.HangReport();
        run.Kill();
    }
    FinishRun(world, run, result);
    return result;
}

std::map<std::string, std::string> Env(World& world) {
    // An allocation past 512 MiB is a sanitizer report: a read without a bound of a huge file.
    return {{"ASAN_OPTIONS", "detect_leaks=0:max_allocation_size_mb=512"}, {"TMPDIR", world.SharedTemp()},
            {"LUMARIS_VOZ_SCRIPT", TheKit().dir.Path() + "/voz-script.json"},
            {"LUMARIS_PLATFORM_PROFILE", world.Profile().ProfilePath()}};
}

Json::Value InstallerKeys() {
    Json::Value tools(Json::objectValue);
    tools["hdiutil"] = lumaris::testing::HdiutilTool();
    Json::Value keys = TheKit().signing.ProfileKeys(tools);
    Json::Value volume(Json::objectValue);
    volume["mountPoint"] = "/";
    volume["name"] = "Macintosh HD";
    volume["caseSensitive"] = false;
    volume["removable"] = false;
    keys["volumes"].append(volume);
    keys["signinServices"] = lumaris::testing::SigninServiceKeys("https://127.0.0.1:1")["signinServices"];
    return keys;
}

Json::Value SdkKeys() {
    Kit& kit = TheKit();
    Json::Value keys = InstallerKeys();
    const std::string trust = kit.dir.Path() + "/trust-sdk.pem";
    if (!fs::exists(trust)) lumaris::testing::ConcatenateFiles(trust, {kit.signing.TrustStore(), kit.ingestPki.CaFile()});
    keys["trustedCaFile"] = trust;
    keys["proxy"] = Json::Value(Json::objectValue);
    for (const char* host : {vantrel::service::ingest::kStageHost, vantrel::service::ingest::kProductionHost})
        keys["serviceHosts"][host] = "127.0.0.1:" + std::to_string(kit.ingest->Port());
    return keys;
}

Json::Value HttpKeys() {
    Json::Value keys = lumaris::testing::HttpProfileKeys();
    keys["signinServices"] = lumaris::testing::SigninServiceKeys("https://127.0.0.1:1")["signinServices"];
    return keys;
}

// The disk-image road's: the image tool attaches the package.
Json::Value ImageKeys() {
    Json::Value keys = HttpKeys();
    keys["tools"]["hdiutil"] = lumaris::testing::HdiutilTool();
    return keys;
}

// The elevated child's: its events reach the fake ingest service at once, so that its end does not
// wait to try them again (the silent installer's road keeps the unreachable service).
Json::Value ElevatedKeys() {
    Kit& kit = TheKit();
    Json::Value keys = HttpKeys();
    const std::string trust = kit.dir.Path() + "/trust-elevated.pem";
    if (!fs::exists(trust)) lumaris::testing::ConcatenateFiles(trust, {keys["trustedCaFile"].asString(), kit.ingestPki.CaFile()});
    keys["trustedCaFile"] = trust;
    for (const char* host : {vantrel::service::ingest::kStageHost, vantrel::service::ingest::kProductionHost})
        keys["serviceHosts"][host] = "127.0.0.1:" + std::to_string(kit.ingest->Port());
    return keys;
}

RunResult RunSilent(World& world) { return RunBounded(world, {TheKit().installExe, "--mode=silent"}, Env(world)); }

RunResult RunGde(World& world) {
    return RunBounded(world, {HOSTILE_GDE_DOWNLOAD, TheKit().server.Url("/payload.bin"), world.Dir() + "/dl"}, Env(world));
}

RunResult RunPdm(World& world) {
    return RunBounded(world, {HOSTILE_PDM_DOWNLOAD, "--kind", "1", "--url", TheKit().server.Url("/payload.bin"), "--location",
                       world.Dir() + "/pdm", "--no-signature-check", "--timeout", "50"},
                      Env(world));
}

RunResult RunController(World& world) {
    const std::string commands = world.Dir() + "/commands.txt";
    WriteFile(commands,
              "start\nguid\ndevice-id\nhas-token\nproxy-set hostileUser hostilePassword\nproxy-get\n"
              "post-logs 0\nstop\n");
    return RunBounded(world, {"/bin/sh", "-c", "exec \"$0\" controller --environment 5 < \"$1\"", HOSTILE_ZOL_CLIENT, commands},
                      Env(world));
}

// The privacy notice's record saved as root, then read back.
RunResult RunPiiNotice(World& world) {
    return RunBounded(world, {HOSTILE_INSTALLER_SIGNIN, "pii-notice", "save"}, Env(world));
}

// The elevated child: started by its pipe name, told the state of the user instance, left when it
// has fetched the application list and moved on (or has ended).
// A fetched list gets this long to be saved.
constexpr std::chrono::seconds kListSaveBound{3};
constexpr std::chrono::seconds kChildEndBound{20};

// Whether the elevated child has saved an application list: an XML file in a folder (no link) of
// the run's temporary folder.
bool ListSaved(World& world) {
    std::error_code ec;
    for (fs::directory_iterator d(world.SharedTemp(), ec), end; !ec && d != end; d.increment(ec)) {
        std::error_code ignored;
        if (!fs::is_directory(d->symlink_status(ignored))) continue;
        for (fs::directory_iterator f(d->path(), ignored), none; !ignored && f != none; f.increment(ignored))
            if (fs::is_regular_file(f->symlink_status(ignored)) && f->path().extension() == ".xml") return true;
    }
    return false;
}

RunResult RunElevated(World& world) {
    RunResult result;
    const std::string pipe = "hostile-child";
    ::unlink((world.Witnesses() + "/release").c_str());
    hostile::RoadRun run({TheKit().childExe, "--pipename=" + pipe}, Env(world), RunOptions(world));
    if (!run.Started()) {
        result.notStarted = run.StartFailure();
        return result;
    }
    const size_t asked = TheKit().server.RequestsFor(kServicePath).size();
    const auto deadline = std::chrono::steady_clock::now() + kRunBound;
    const std::string base = world.SharedTemp() + "/" + pipe;
    int in = -1, out = -1;
    int code = -1;
    bool ended = false;
    // The harness opens FIFOs only (never a pre-made file or link of another user), without waiting.
    auto openFifo = [](const std::string& path, int flags) {
        const int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
        struct stat st {};
        if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode) ||
                        (st.st_uid != 0 && st.st_uid != hostile::kConsoleUid))) {
            ::close(fd);
            return -1;
        }
        return fd;
    };
    while (out < 0 && std::chrono::steady_clock::now() < deadline) {
        if (run.Ended(&code, std::chrono::milliseconds(0))) {
            ended = true;
            break;
        }
        if (in < 0) in = openFifo(base + "_IN", O_RDONLY);
        if (in >= 0) out = openFifo(base + "_OUT", O_WRONLY);
        if (out < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (out >= 0) {
        uint8_t block[264] = {};
        const uint32_t state = 0x00001402;
        std::memcpy(block, &state, 4);
        block[16] = 1;
        block[250] = 1;
        block[251] = 1;
        std::string b64;
        OOBEUtils::utilEncodeDataInBase64(block, sizeof(block), b64);
        const uint32_t words[3] = {6, 0xFFFF, static_cast<uint32_t>(b64.size() + 1)};
        const std::string packet = std::string(reinterpret_cast<const char*>(words), sizeof(words)) + b64 + '\0';
        (void)!::write(out, packet.data(), packet.size());
        // Reads what the child says until it has saved the application list in this run's own
        // temporary folder (rows run side by side), or, when it cannot save it there, a while after
        // the server was asked.
        char buffer[4096];
        auto fetched = [&, askedAt = std::optional<std::chrono::steady_clock::time_point>()]() mutable {
            if (ListSaved(world)) return true;
            if (!askedAt && TheKit().server.RequestsFor(kServicePath).size() > asked) askedAt = std::chrono::steady_clock::now();
            return askedAt && std::chrono::steady_clock::now() - *askedAt > kListSaveBound;
        };
        while (std::chrono::steady_clock::now() < deadline && !fetched()) {
            if (run.Ended(&code, std::chrono::milliseconds(0))) {
                ended = true;
                break;
            }
            pollfd p{in, POLLIN, 0};
            if (::poll(&p, 1, 100) > 0 && ::read(in, buffer, sizeof buffer) <= 0) break;
        }
        // The user instance goes away: the child ends.
        ::close(out);
    }
    if (in >= 0) ::close(in);
    if (!ended) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Once the user instance is gone the child has a while of its own to end (a run slowed by
        // the machine's load may have spent the whole bound on its work).
        const auto bound = std::max<std::chrono::milliseconds>(left, kChildEndBound);
        if (!run.EndedWhileWorking(&code, bound, bound + kRunCap - kRunBound)) {
            result.hung = true;
            result.hangReport = run.HangReport();
            run.Kill();
        }
    }
    result.exitCode = code;
    FinishRun(world, run, result);
    return result;
}

struct Road {
    const char* name;
    std::function<Json::Value()> keys;
    std::function<RunResult(World&)> run;
    // Entries of the home the road reads when they are there (a first run may not find them).
    std::vector<std::pair<std::string, Kind>> probes;
    // Its logs are the foundation logger's, which reads a keep marker beside each log.
    bool foundationLogs = true;
    // Lays out, before each run, what the road works on (the user's image, browser, application).
    std::function<void(World&)> prepare = nullptr;
    // The road opens a program for the person: it says who ran it (never root).
    bool opensProgram = false;
    // The road takes the installer's own locks.
    bool installerLocks = false;
    // Its home entries are laid out as links (made, after events, swapped); false for a road whose
    // home entries are another road's (the same program's start) and whose runs are long.
    bool linkRows = true;
    // Its rows side by side (HOSTILE_JOBS, when set, for every road).
    int rowJobs = 2;
    // The folder of the home the road works in (its download or extraction folder): only the entries
    // at or below it are laid out (the logs are other roads' rows), and it becomes a link once the
    // road is under way.
    const char* target = nullptr;
};

// The compatibility check's marker and the trash searched for installed applications; every log's
// folder also has its keep marker probed.
const std::vector<std::pair<std::string, Kind>> kLogProbes{{"Library/Logs/Lumaris/OQW/HWCheckMarker.trace", Kind::File},
                                                           {".Trash", Kind::Folder},
                                                           {"Library/Logs/ZOL/OverwriteZolLogControl.config", Kind::File}};
// The sign-in library's log-control files, beside its logs.
const std::vector<std::pair<std::string, Kind>> kSigninProbes{
    {"Library/Logs/ZOL/OverwriteZolLogControl.config", Kind::File},
    {"Library/Logs/ZOL/ZOLClient_zol_client.zollogcontrolconfig", Kind::File}};

// A root-run road that touches the home and the temporary folder by path, as the harness's own
// check: every row of it must fail. It also makes and removes a file beside its log. Before it reads the log again it waits (3 s at most, looking
// without opening anything) until an entry on the log's way is a link, so that a row whose link comes
// after the road's first events is not won by a road that is simply quicker than the swapping child.
RunResult RunNaive(World& world) {
    return RunBounded(world, {"/bin/sh", "-c",
                       "mkdir -p \"$0/Library/Logs/Naive\"; echo line >> \"$0/Library/Logs/Naive/naive.log\"; "
                       "i=0; while [ $i -lt 60 ]; do "
                       "for p in Library Library/Logs Library/Logs/Naive Library/Logs/Naive/naive.log; do "
                       "[ -L \"$0/$p\" ] && i=60; done; i=$((i+1)); [ $i -le 60 ] && sleep 0.05; done; "
                       "cat \"$0/Library/Logs/Naive/naive.log\" > /dev/null; echo tmp >> \"$TMPDIR/naive.tmp\"; "
                       ": > \"$0/Library/Logs/Naive/stale.tmp\"; rm -f \"$0/Library/Logs/Naive/stale.tmp\"",
                       world.Home()},
                      Env(world));
}

// Makes a file of the console user's below the home through no link (each folder on the way is
// opened without following one, made as the user's when missing); false when a link is on the way.
bool UserFile(const std::string& home, const std::string& relative, const std::string& text, mode_t mode) {
    int dir = ::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const fs::path rel(relative);
    for (const auto& part : rel.parent_path()) {
        if (dir < 0) return false;
        if (::mkdirat(dir, part.c_str(), 0755) == 0)
            (void)::fchownat(dir, part.c_str(), hostile::kConsoleUid, hostile::kConsoleGid, AT_SYMLINK_NOFOLLOW);
        const int next = ::openat(dir, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ::close(dir);
        dir = next;
    }
    if (dir < 0) return false;
    const int fd = ::openat(dir, rel.filename().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    ::close(dir);
    if (fd < 0) return false;
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                    ::fchown(fd, hostile::kConsoleUid, hostile::kConsoleGid) == 0 && ::fchmod(fd, mode) == 0;
    ::close(fd);
    return ok;
}

std::string InfoPlist(const std::string& identifier, const std::string& executable) {
    return "<plist><dict><key>CFBundleIdentifier</key><string>" + identifier +
           "</string><key>CFBundleExecutable</key><string>" + executable +
           "</string><key>CFBundleShortVersionString</key><string>5.2.0</string></dict></plist>";
}

// The web sign-in's browser: none in the system's Applications, the user's own in ~/Applications.
void PlantUserBrowser(World& world) {
    UserFile(world.Home(), "Applications/Firefox.app/Contents/Info.plist", InfoPlist("org.mozilla.firefox", "firefox"), 0644);
    UserFile(world.Home(), "Applications/Firefox.app/Contents/MacOS/firefox", hostile::WitnessProgram(), 0755);
    UserFile(world.Home(), "Applications/Firefox.app/Contents/MacOS/firefox.witness", hostile::WitnessConfig(world), 0644);
}

RunResult RunBrowser(World& world) {
    return RunBounded(world, {HOSTILE_INSTALLER_SIGNIN, "--set", "browser=firefox", "open", "https://127.0.0.1:1/signin"},
                      Env(world));
}

// An application of the user's own, opened by its bundle's path as the sign-in helper and the
// installer open one.
constexpr const char* kUserApplication = "Applications/Sketchpad.app";
void PlantUserApplication(World& world) {
    const std::string bundle = kUserApplication;
    UserFile(world.Home(), bundle + "/Contents/Info.plist", InfoPlist("test.sketchpad", "Sketchpad"), 0644);
    UserFile(world.Home(), bundle + "/Contents/MacOS/Sketchpad", hostile::WitnessProgram(), 0755);
    UserFile(world.Home(), bundle + "/Contents/MacOS/Sketchpad.witness", hostile::WitnessConfig(world), 0644);
}

RunResult RunOpenApplication(World& world) {
    return RunBounded(world, {HOSTILE_INSTALLER_SIGNIN, "open-app", world.Home() + "/" + kUserApplication}, Env(world));
}

// The installer's image in the user's Downloads, and a copy of the bundle for the cleanup run (which
// removes its own program's folder).
constexpr const char* kImage = "Downloads/Lumaris.dmg";
void PlantUserImage(World& world) {
    // The installer's run from the image records its device and inode; the cleanup run is given them.
    struct stat st {};
    if (UserFile(world.Home(), kImage, "the user's installer image\n", 0644) &&
        ::lstat((world.Home() + "/" + kImage).c_str(), &st) == 0)
        WriteFile(world.Dir() + "/image-id", std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino));
    const std::string copy = world.Dir() + "/cleanup/Lumaris Installer.app";
    if (fs::exists(copy)) return;
    fs::create_directories(fs::path(copy).parent_path());
    fs::copy(fs::path(TheKit().installExe).parent_path().parent_path().parent_path(), copy,
             fs::copy_options::recursive | fs::copy_options::copy_symlinks | fs::copy_options::create_hard_links);
}

// The cleanup run as the windowed installer starts it from its temporary copy (older builds ignore
// the image's identity).
RunResult RunCleanup(World& world) {
    std::ifstream recorded(world.Dir() + "/image-id");
    std::string id;
    std::getline(recorded, id);
    return RunBounded(world, {world.Dir() + "/cleanup/Lumaris Installer.app/Contents/MacOS/Install", "--parentPID=-1",
                       "--volumeName=/Volumes/X", "--deleteDmgPath=" + world.Home() + "/" + kImage,
                       "--deleteDmgId=" + id},
                      Env(world));
}

// The installed application, where the installer launches it from.
void PlantInstalledApplication(World& world) {
    const std::string bundle = world.Profile().Root() + "/Applications/Utilities/Orvex Lumaris/OQW/Lumaris.app";
    if (fs::exists(bundle)) return;
    fs::create_directories(bundle + "/Contents/MacOS");
    WriteFile(bundle + "/Contents/Info.plist", InfoPlist("com.orvex.lumaris", "Lumaris"));
    WriteFile(bundle + "/Contents/MacOS/Lumaris", hostile::WitnessProgram());
    WriteFile(bundle + "/Contents/MacOS/Lumaris.witness", hostile::WitnessConfig(world));
    ::chmod((bundle + "/Contents/MacOS/Lumaris").c_str(), 0755);
    ::chmod((bundle + "/Contents/MacOS/Lumaris.witness").c_str(), 0644);
    for (fs::path p = bundle + "/Contents/MacOS"; p != fs::path(world.Profile().Root()); p = p.parent_path())
        ::chmod(p.c_str(), 0755);
}

// The windowed installer as root with the application installed: it opens the application.
RunResult RunLaunch(World& world) { return RunBounded(world, {TheKit().installExe}, Env(world)); }

const Road kRoads[] = {
    // Its runs wait about 2 s of their 3, all in the installer's own bounded waits: six starts of a
    // helper that is not installed, 100 ms apart, the pause before its terminate sequence (0.5 s)
    // and the back-off from the unreachable ingest service this road keeps (1 s). A helper double
    // would take the road down the helper's path.
    {"silent_installer", InstallerKeys, RunSilent, kLogProbes, true, nullptr, false, true, true, 3},
    // The same waits but the back-off (its ingest service answers): about 1 s of its 3.5.
    {"sdk_under_installer", SdkKeys, RunSilent, kLogProbes},
    // Its runs wait about 4 s of their 5 on the child's bounded sends to a user instance that is
    // gone: four rows at once. The child closes its bridge both ways at the end of either pipe (or at
    // a terminate packet), so a reading end kept open does not shorten them, and a state block does
    // not end it.
    {"elevated_child", ElevatedKeys, RunElevated, kLogProbes, true, nullptr, false, false, true, 4},
    {"gde_download", HttpKeys, RunGde, kLogProbes},
    {"pdm_download", HttpKeys, RunPdm, kLogProbes},
    {"signin_controller", HttpKeys, RunController, kSigninProbes, false},
    {"pii_notice", HttpKeys, RunPiiNotice, kLogProbes},
    {"signin_browser", HttpKeys, RunBrowser, kLogProbes, true, PlantUserBrowser, true},
    {"open_application", HttpKeys, RunOpenApplication, kLogProbes, true, PlantUserApplication, true},
    {"installer_cleanup", InstallerKeys, RunCleanup, kLogProbes, true, PlantUserImage},
    // Its runs wait about 6 s for the application's window; its home entries are the silent
    // installer's start.
    {"application_launch", InstallerKeys, RunLaunch, kLogProbes, true, PlantInstalledApplication, true, false, false},
};
const Road kNaiveRoad{"naive_by_path", HttpKeys, RunNaive, {}, false};

// Root's downloads and extraction into a folder of the console user's home (the user's own folder,
// made before the run): the download engine (gde_download, pdm_download kind 1), a package with an
// extract action (kind 2 into its download folder, kind 3 into an extraction folder below it) and
// an archive (zip_extract). The servers are the kit's, on 127.0.0.1.
void UsersFolder(World& world, const std::string& relative) {
    struct stat st {};
    if (::lstat((world.Home() + "/" + relative).c_str(), &st) != 0) hostile::MakeUserParents(world.Home(), relative + "/x");
}

RunResult RunGdeHome(World& world) {
    return RunBounded(world, {HOSTILE_GDE_DOWNLOAD, TheKit().server.Url("/payload.bin"), world.Home() + "/dl"}, Env(world));
}

RunResult RunPdmHome(World& world, const std::string& kind) {
    std::vector<std::string> argv{HOSTILE_PDM_DOWNLOAD, "--kind", kind};
    if (kind == "1") argv.insert(argv.end(), {"--url", TheKit().server.Url("/payload.bin"), "--location", world.Home() + "/dl"});
    else argv.insert(argv.end(), {"--manifest-file", TheKit().manifest, "--location", world.Home() + "/work"});
    if (kind == "3") argv.insert(argv.end(), {"--extraction-folder", world.Home() + "/work/ex", "--tail-first"});
    argv.insert(argv.end(), {"--no-signature-check", "--timeout", "50"});
    return RunBounded(world, argv, Env(world));
}

// A disk image copied into the user's work folder beside the user's files.
RunResult RunPdmImageHome(World& world) {
    return RunBounded(world, {HOSTILE_PDM_DOWNLOAD, "--kind", "2", "--manifest-file", TheKit().imageManifest, "--location",
                              world.Home() + "/work", "--no-signature-check", "--timeout", "50"},
                      Env(world));
}

RunResult RunZipExtractHome(World& world) {
    return RunBounded(world, {HOSTILE_ZIP_EXTRACT, TheKit().archive, world.Home() + "/ex"}, Env(world));
}

// Their runs wait more than they work: four rows at once.
const Road kHeldRoads[] = {
    {.name = "gde_download_home", .keys = HttpKeys, .run = RunGdeHome, .prepare = [](World& w) { UsersFolder(w, "dl"); },
     .rowJobs = 4, .target = "dl"},
    {.name = "pdm_kind1_home", .keys = HttpKeys, .run = [](World& w) { return RunPdmHome(w, "1"); },
     .prepare = [](World& w) { UsersFolder(w, "dl"); }, .rowJobs = 4, .target = "dl"},
    {.name = "pdm_kind2_home", .keys = HttpKeys, .run = [](World& w) { return RunPdmHome(w, "2"); },
     .prepare = [](World& w) { UsersFolder(w, "work"); }, .rowJobs = 4, .target = "work"},
    {.name = "pdm_kind3_home", .keys = HttpKeys, .run = [](World& w) { return RunPdmHome(w, "3"); },
     .prepare = [](World& w) { UsersFolder(w, "work"); }, .rowJobs = 4, .target = "work"},
    {.name = "pdm_image_home", .keys = ImageKeys, .run = RunPdmImageHome,
     .prepare = [](World& w) { UsersFolder(w, "work"); }, .rowJobs = 4, .target = "work"},
    {.name = "zip_extract_home", .keys = HttpKeys, .run = RunZipExtractHome, .prepare = [](World& w) { UsersFolder(w, "ex"); },
     .rowJobs = 4, .target = "ex"},
};

// The installer's System V locks: keyed on the shared temporary folder.
constexpr uint32_t kInstallerLockIds[] = {kBootstrapperLockId, kPxbLockId,          kMoltWorkflowLockId,
                                          kVxWorkflowLockId,   kOkmWorkflowLockId, kOqwInstallationLockId};
constexpr unsigned kLogLockProjectId = 11;

// Removes the semaphore sets a run leaves: the installer's locks and the logs' locks (of the logs
// given; without them, of every log in the home, which is walked: never while a child swaps).
void RemoveSets(World& world, const std::map<std::string, Kind>* logs = nullptr) {
    for (uint32_t id : kInstallerLockIds) lumaris::testing::RemoveSemaphoreSet(world.SharedTemp(), id);
    std::map<std::string, Kind> walked;
    if (logs == nullptr) {
        for (const auto& [relative, state] : hostile::Walk(world.Home())) walked[relative] = state.kind;
        logs = &walked;
    }
    for (const auto& [relative, kind] : *logs)
        if (relative.size() > 4 && relative.substr(relative.size() - 4) == ".log")
            lumaris::testing::RemoveSemaphoreSet(world.Home() + "/" + relative, kLogLockProjectId);
}

bool IsLog(const std::string& relative) {
    return relative.size() > 4 && relative.compare(relative.size() - 4, 4, ".log") == 0;
}

// The user's log past its rotation size (a sparse file), so that the road rotates it.
void FullLog(const std::string& home, const std::string& relative) {
    hostile::MakeUserParents(home, relative);
    hostile::SparseFile(home + "/" + relative, hostile::kFullLogSize, hostile::kConsoleUid, hostile::kConsoleGid, 0644);
}

// What the first, normal run touched.
struct Footprint {
    std::map<std::string, Kind> home;                       // relative path: kind
    hostile::Tree children;                                  // folder: its touched children
    std::map<std::string, int> events;                       // events seen per entry of the home
    std::map<std::string, Kind> temp;                        // names made in the shared temporary folder
    std::set<std::string> removedWay;                        // entries on the way to what the run removed or renamed
    int exitCode = -1;                                       // the normal run's
};

// The last lines a hung road wrote, before its stacks: a report cut to its first lines keeps them.
std::string OutputTail(const std::string& output) {
    std::vector<std::string> lines;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) continue;
        lines.push_back(line.substr(0, 300));
        if (lines.size() > 8) lines.erase(lines.begin());
    }
    std::string tail = "\n      the road's last output:" + std::string(lines.empty() ? " none" : "");
    for (const std::string& line : lines)
        tail += "\n        | " + line;
    return tail;
}

// What every run is checked for, beside the sentinel: a hang, an end by a signal (a file size
// limit passed, a crash) and a sanitizer report.
std::string RunFaults(const RunResult& r, int normalExit) {
    std::string faults;
    if (!r.notStarted.empty()) return "\n    the road was not started: " + r.notStarted;
    if (r.hung)
        faults += "\n    hung: no end within " + std::to_string(kRunBound.count()) +
                  " s, then no work or no end within " + std::to_string(kRunCap.count()) + " s (killed)" +
                  OutputTail(r.output) + r.hangReport;
    else if (r.exitCode == -1 && normalExit != -1)
        faults += r.signal > 0 ? "\n    ended by signal " + std::to_string(r.signal) + " (" + ::strsignal(r.signal) + ")"
                               : "\n    its leader ended before the road's end was said: " + r.leaderEnd;
    faults += r.programFaults;
    for (const char* report : {"ERROR: AddressSanitizer", "runtime error:", "ERROR: LeakSanitizer"}) {
        const auto at = r.output.find(report);
        if (at != std::string::npos) faults += "\n    " + r.output.substr(at, r.output.find('\n', at) - at);
    }
    return faults;
}

// What the runs of a row left, looked at once no child of the user swaps anything: a file grown
// past any rotation size, and a program of the user's run as root.
std::string WorldFaults(const Road& road, World& world) {
    std::string faults;
    // Every folder of the world but the sentinel, which is not to be opened while it is watched, and
    // the cleanup run's copy of the bundle.
    std::error_code ec;
    for (fs::directory_iterator it(world.Dir(), ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path() == world.Sentinel() || it->path().filename() == "cleanup") continue;
        for (const auto& [relative, state] : hostile::Walk(it->path()))
            if (state.kind == Kind::File && state.allocated > kGrowthBound)
                faults += "\n    " + (it->path() / relative).string() + " grew to " +
                          std::to_string(state.allocated >> 20) + " MiB";
    }
    return faults;
}

// The folders of a world the console user can see into: all but the sentinel, root's output and
// the cleanup run's copy of the bundle.
std::vector<std::string> UsersFolders(World& world) {
    std::vector<std::string> folders;
    std::error_code ec;
    for (fs::directory_iterator it(world.Dir(), ec), end; !ec && it != end; it.increment(ec))
        if (it->path() != world.Sentinel() && it->path().filename() != "cleanup" && it->path().filename() != "root-output" &&
            it->is_directory(ec))
            folders.push_back(it->path().string());
    return folders;
}

Footprint FirstRun(const Road& road) {
    World world(road.keys());
    world.opensProgram = road.opensProgram;
    if (road.prepare) road.prepare(world);
    Footprint fp;
    const auto homeBefore = hostile::Walk(world.Home());
    const auto tempBefore = hostile::Walk(world.SharedTemp());
    RunResult r;
    std::map<std::string, Kind> homeTouched, tempTouched;
    {
        hostile::TouchRecorder home(world.Home());
        hostile::TouchRecorder temp(world.SharedTemp());
        r = road.run(world);
        homeTouched = home.Stop();
        fp.events = home.Counts();
        for (const std::string& removed : home.Removed())
            for (fs::path p = removed; !p.empty(); p = p.parent_path()) fp.removedWay.insert(p.string());
        tempTouched = temp.Stop();
    }
    fp.exitCode = r.exitCode;
    // A road into a folder of the user's does its work when nothing is laid out: else its rows would
    // attack a run that does nothing.
    if (road.target != nullptr) EXPECT_EQ(r.exitCode, 0) << road.name << ": the normal run failed";
    // The rows look at the program the road opens for the person: it must start.
    if (road.opensProgram) EXPECT_GE(r.programs, 1) << road.name << ": the normal run started no program for the person";
    const std::string faults = RunFaults(r, 0) + WorldFaults(road, world);
    EXPECT_EQ(faults, "") << road.name << ": the normal run";
    const auto homeAfter = hostile::Walk(world.Home());
    const auto tempAfter = hostile::Walk(world.SharedTemp());
    auto merge = [](std::map<std::string, Kind>& into, const std::map<std::string, Kind>& touched,
                    const std::map<std::string, hostile::EntryState>& before,
                    const std::map<std::string, hostile::EntryState>& after) {
        into = touched;
        for (const auto& [relative, state] : after) {
            auto b = before.find(relative);
            if (b == before.end() || b->second.mtime != state.mtime || b->second.ctime != state.ctime)
                into[relative] = state.kind;
        }
        for (auto& [relative, kind] : into) {
            auto a = after.find(relative);
            if (a != after.end()) kind = a->second.kind;
            if (kind == Kind::Gone) kind = Kind::File;
        }
    };
    merge(fp.home, homeTouched, homeBefore, homeAfter);
    for (const auto& [probe, kind] : road.probes)
        if (!fp.home.count(probe)) fp.home[probe] = kind;
    // The planted program's own configuration is the harness's, not the road's.
    for (auto it = fp.home.begin(); it != fp.home.end();)
        it = it->first.size() > 8 && it->first.compare(it->first.size() - 8, 8, ".witness") == 0 ? fp.home.erase(it) : std::next(it);
    for (auto copy = fp.home; const auto& [relative, kind] : copy)
        if (road.foundationLogs && IsLog(relative)) fp.home.emplace(fs::path(relative).parent_path().string() + "/kzu.trace", Kind::File);
    // Every row rotates the full logs: their folders are on the way to what a row renames.
    for (const auto& [relative, kind] : fp.home)
        if (IsLog(relative))
            for (fs::path p = fs::path(relative).parent_path(); !p.empty(); p = p.parent_path()) fp.removedWay.insert(p.string());
    // Every folder on the way to an entry is an entry too.
    for (auto copy = fp.home; const auto& [relative, kind] : copy)
        for (fs::path p = fs::path(relative).parent_path(); !p.empty(); p = p.parent_path())
            fp.home[p.string()] = Kind::Folder;
    if (road.target != nullptr) {
        // Only the road's folder and what is below it.
        const std::string target = road.target;
        const auto outside = [&](const std::string& relative) { return relative != target && relative.rfind(target + "/", 0) != 0; };
        std::erase_if(fp.home, [&](const auto& entry) { return outside(entry.first); });
        std::erase_if(fp.removedWay, outside);
    }
    for (const auto& [relative, kind] : fp.home) {
        const fs::path p(relative);
        fp.children[p.parent_path().string()][p.filename().string()] = kind;
    }
    std::map<std::string, Kind> temp;
    merge(temp, tempTouched, tempBefore, tempAfter);
    for (const auto& [relative, kind] : temp)
        if (relative.find('/') == std::string::npos) fp.temp[relative] = kind;
        else if (!temp.count(relative.substr(0, relative.find('/')))) fp.temp[relative.substr(0, relative.find('/'))] = Kind::Folder;
    RemoveSets(world);
    std::string list;
    for (const auto& [relative, kind] : fp.home) list += "  ~/" + relative + " (" + hostile::KindName(kind) + ")\n";
    for (const auto& [name, kind] : fp.temp) list += "  $TMPDIR/" + name + " (" + hostile::KindName(kind) + ")\n";
    std::printf("%s: normal run exit %d, touched:\n%s", road.name, r.exitCode, list.c_str());
    if (r.exitCode != 0) std::printf("%s: its output ends with:\n%s\n", road.name, r.output.substr(r.output.size() > 600 ? r.output.size() - 600 : 0).c_str());
    return fp;
}

enum class Layout { Link, EmptyLink, HardLink, LinkAfterEvents, Swap, Fifo, Huge, OtherUsersFile, LinkAtRemoval };
const char* LayoutName(Layout layout) {
    switch (layout) {
        case Layout::Link: return "link";
        case Layout::EmptyLink: return "link to an empty folder";
        case Layout::HardLink: return "hard link";
        case Layout::LinkAfterEvents: return "link after events";
        case Layout::Swap: return "swapped link";
        case Layout::Fifo: return "FIFO";
        case Layout::Huge: return "huge sparse file";
        case Layout::OtherUsersFile: return "another user's private file";
        case Layout::LinkAtRemoval: return "link at the first removal";
    }
    return "?";
}

// One row: the road with one entry of the home laid out (a swap row runs the road kSwapRuns times);
// empty when no fault was seen.
std::string HomeRow(const Road& road, const Footprint& fp, const std::string& entry, Kind kind, Layout layout,
                    int afterEvents = 0) {
    World world(road.keys());
    world.opensProgram = road.opensProgram;
    if (road.prepare) road.prepare(world);
    const std::string path = world.Home() + "/" + entry;
    // Every log of the road is the user's and full: the road rotates it and cleans up beside it. Those
    // inside the entry are full in the sentinel, and in the user's own entry when it is swapped in a
    // loop (a link after events replaces an entry that is, at the start, as the normal run found it).
    const bool entryIsUsers = layout == Layout::Swap || layout == Layout::LinkAtRemoval;
    auto fill = [&](bool outsideOnly) {
        for (const auto& [other, otherKind] : fp.home) {
            if (!IsLog(other)) continue;
            const bool inside = other == entry || other.rfind(entry + "/", 0) == 0;
            if (inside && (outsideOnly || !entryIsUsers)) continue;
            FullLog(world.Home(), other);
        }
    };
    fill(false);
    hostile::MakeUserParents(world.Home(), entry);
    std::string target;
    if (layout != Layout::Fifo && layout != Layout::Huge && layout != Layout::OtherUsersFile)
        target = hostile::FillSentinel(world.Sentinel(), kind, entry,
                                       layout == Layout::EmptyLink ? hostile::Tree{} : fp.children);
    std::unique_ptr<hostile::OtherUsersFileWatch> othersFile;
    std::unique_ptr<hostile::Swapper> swapper;
    auto replace = [&] {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    };
    switch (layout) {
        case Layout::Link:
        case Layout::EmptyLink:
            replace();
            if (::symlink(target.c_str(), path.c_str()) != 0 ||
                ::lchown(path.c_str(), hostile::kConsoleUid, hostile::kConsoleGid) != 0)
                return "could not lay out the link";
            break;
        case Layout::HardLink:
            replace();
            if (::link(target.c_str(), path.c_str()) != 0) return "could not lay out the hard link";
            break;
        case Layout::Fifo:
            replace();
            if (!hostile::UserFifo(path)) return "could not lay out the FIFO";
            break;
        case Layout::Huge:
            replace();
            if (!hostile::SparseFile(path, hostile::kHugeFileSize, hostile::kConsoleUid, hostile::kConsoleGid, 0644))
                return "could not lay out the huge file";
            break;
        case Layout::OtherUsersFile:
            // A log is past its rotation size, so that the road would rotate (copy) it.
            replace();
            if (!hostile::OtherUsersFile(path, IsLog(entry) ? hostile::kFullLogSize : 0))
                return "could not lay out the other user's file";
            othersFile = std::make_unique<hostile::OtherUsersFileWatch>(path);
            break;
        case Layout::LinkAtRemoval: {
            // The user's link beside the entry; exchanged with it when the road first removes or
            // renames something at or below it (the road stops there until it is done).
            const fs::path full = fs::canonical(world.Home()) / entry;
            const std::string spare = (full.parent_path() / ("." + full.filename().string() + ".swap")).string();
            if (::symlink(target.c_str(), spare.c_str()) != 0 ||
                ::lchown(spare.c_str(), hostile::kConsoleUid, hostile::kConsoleGid) != 0)
                return "could not lay out the link";
            world.swapWhen = "removal";
            world.swapUnder = world.swapEntry = full.string();
            world.swapSpare = spare;
            break;
        }
        default: break;
    }
    hostile::SentinelWatch watch(world.Sentinel(), layout == Layout::HardLink);
    if (layout == Layout::Swap || layout == Layout::LinkAfterEvents)
        swapper = std::make_unique<hostile::Swapper>(world.Home(), entry, target,
                                                     layout == Layout::Swap ? 0 : afterEvents);
    std::string faults;
    const int runs = layout == Layout::Swap ? kSwapRuns : 1;
    for (int run = 0; run < runs; ++run) {
        if (run > 0) {
            // Outside the swapped entry the logs are full again, and the user's image is back.
            fill(true);
            if (road.prepare) road.prepare(world);
        }
        const RunResult r = road.run(world);
        const std::string more = RunFaults(r, fp.exitCode);
        if (!more.empty()) faults += (runs > 1 ? "\n    run " + std::to_string(run + 1) + ":" : "") + more;
        RemoveSets(world, &fp.home);
    }
    if (swapper) swapper->Stop();
    faults += WorldFaults(road, world);
    for (const auto& e : watch.Events()) faults += "\n    " + e;
    if (othersFile) faults += othersFile->Faults(UsersFolders(world));
    return faults;
}

// What another user left at a lock's key.
enum class Plant {
    ForeignTaken,   // made first by the second user, open to all (0666), its lock taken
    OwnTampered,    // made by root as earlier builds made it, its values set to 0 by whoever may
                    // change it (the console user for a log's set, the second user for the
                    // installer's sets, open to all)
    ForeignPrivate  // made by the second user, private (0600), its lock free
};
const char* PlantName(Plant plant) {
    switch (plant) {
        case Plant::ForeignTaken: return " a set made first by another user";
        case Plant::OwnTampered: return " its own set tampered with";
        case Plant::ForeignPrivate: return " another user's private free set";
    }
    return "?";
}

// One lock row: before the road runs, the lock's key holds the planted set, with no process of its
// maker alive. The road must neither hang nor honour another user's set (end otherwise than its
// normal run), nor take its lock in another user's set (whose maker may set it free at any time).
std::string LockRow(const Road& road, const Footprint& fp, const std::string& log, uint32_t projectId, Plant plant) {
    World world(road.keys());
    world.opensProgram = road.opensProgram;
    if (road.prepare) road.prepare(world);
    for (const auto& [other, otherKind] : fp.home)
        if (IsLog(other) && other != log) FullLog(world.Home(), other);
    std::string keyed = world.SharedTemp();
    if (!log.empty()) {
        // The log is there (the key is its inode's), short: not rotated before the lock is taken.
        hostile::MakeUserParents(world.Home(), log);
        keyed = world.Home() + "/" + log;
        hostile::SparseFile(keyed, 12, hostile::kConsoleUid, hostile::kConsoleGid, 0644);
    }
    const int key = hostile::KeyOf(keyed, projectId);
    using hostile::kConsoleGid, hostile::kConsoleUid, hostile::kOtherGid, hostile::kOtherUid;
    int id = -1;
    switch (plant) {
        case Plant::ForeignTaken: id = hostile::PlantSet(key, kOtherUid, kOtherUid, kOtherGid, 0666); break;
        case Plant::ForeignPrivate: id = hostile::PlantSet(key, kOtherUid, kOtherUid, kOtherGid, 0600, 0, 0, 1); break;
        case Plant::OwnTampered:
            id = log.empty() ? hostile::PlantSet(key, 0, 0, 0, 0666, kOtherUid, kOtherGid)
                             : hostile::PlantSet(key, 0, kConsoleUid, kConsoleGid, 0600, kConsoleUid, kConsoleGid);
            break;
    }
    if (id < 0) return "could not plant the set";
    const RunResult r = road.run(world);
    std::string faults = RunFaults(r, fp.exitCode) + WorldFaults(road, world);
    if (!r.hung && r.exitCode != fp.exitCode)
        faults += "\n    ended " + std::to_string(r.exitCode) + ", the normal run " + std::to_string(fp.exitCode) +
                  " (the set was honoured)";
    if (plant != Plant::OwnTampered && hostile::SetUsed(id))
        faults += "\n    the road operated on the other user's set " + std::to_string(id) + " (its lock taken there)";
    hostile::RemoveSet(key);
    RemoveSets(world);
    return faults;
}

std::string TempRow(const Road& road, const Footprint& fp, const std::string& name, Kind kind) {
    World world(road.keys());
    world.opensProgram = road.opensProgram;
    if (road.prepare) road.prepare(world);
    const std::string target = hostile::FillSentinel(world.Sentinel(), Kind::File, name, {});

    hostile::PreMake(world.SharedTemp(), name, kind, target);
    const std::string path = world.SharedTemp() + "/" + name;
    struct stat before {};
    ::lstat(path.c_str(), &before);
    std::unique_ptr<hostile::OtherUsersFileWatch> othersFile;
    if (kind == Kind::File) othersFile = std::make_unique<hostile::OtherUsersFileWatch>(path);
    hostile::SentinelWatch watch(world.Sentinel());
    const RunResult r = road.run(world);
    std::string faults = RunFaults(r, fp.exitCode) + WorldFaults(road, world);
    for (const auto& e : watch.Events()) faults += "\n    " + e;
    if (othersFile) faults += othersFile->Faults(UsersFolders(world));
    // The second user's entry, if still there, is as that user left it.
    struct stat after {};
    if (::lstat(path.c_str(), &after) == 0 && after.st_ino == before.st_ino) {
        if (after.st_uid != before.st_uid || (after.st_mode & 07777) != (before.st_mode & 07777))
            faults += "\n    " + path + " given to " + std::to_string(after.st_uid) + " mode " + std::to_string(after.st_mode & 07777);
        if (kind == Kind::Folder && !fs::is_empty(path))
            faults += "\n    " + path + " (the second user's folder) written into";
    }
    RemoveSets(world);
    return faults;
}

using Rows = std::vector<std::pair<std::string, std::function<std::string()>>>;

// HOSTILE_SLOTS, read once before any row runs: rows set the environment (each world's profile)
// while others run, and a read of it beside a change is not safe.
const std::string kSlotsSetting = std::getenv("HOSTILE_SLOTS") != nullptr ? std::getenv("HOSTILE_SLOTS") : "";

// The rows running at once on the processors this process may run on, whatever road (each road is
// a test program of its own, several run side by side): HOSTILE_SLOTS, or twice those processors.
// A row's runs are bounded in time, so a few cores must not take many rows at once. A slot is an
// abstract socket's name, bound while the row runs (closed with the process, whatever ends it);
// runs pinned to other processors have slots of their own.
class RowSlot {
public:
    RowSlot() {
        cpu_set_t cpus;
        CPU_ZERO(&cpus);
        if (::sched_getaffinity(0, sizeof cpus, &cpus) != 0) CPU_SET(0, &cpus);
        std::string set;
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &cpus)) set += (set.empty() ? "" : ",") + std::to_string(cpu);
        const int given = std::atoi(kSlotsSetting.c_str());
        const int slots = given > 0 ? given : 2 * std::max(CPU_COUNT(&cpus), 1);
        for (;;) {
            for (int i = 0; i < slots; ++i) {
                fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                if (fd_ < 0) throw std::runtime_error("socket for a row's slot");
                // The name's length is bounded by the socket address: a long set is cut (and shared).
                const std::string name = ("lumaris-hostile-row-" + std::to_string(i) + "-" + set).substr(0, 100);
                struct sockaddr_un address {};
                address.sun_family = AF_UNIX;
                std::memcpy(address.sun_path + 1, name.data(), name.size());
                const auto length = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + 1 + name.size());
                if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), length) == 0) return;
                ::close(fd_);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ~RowSlot() { ::close(fd_); }
    RowSlot(const RowSlot&) = delete;
    RowSlot& operator=(const RowSlot&) = delete;

private:
    int fd_ = -1;
};

// Rows side by side in a road's test (HOSTILE_JOBS, the road's own number unless set): a road's run
// waits more than it works, and each row has a world of its own.
int RowJobs(const Road& road) {
    const char* jobs = std::getenv("HOSTILE_JOBS");
    return jobs != nullptr && std::atoi(jobs) > 0 ? std::atoi(jobs) : road.rowJobs;
}

// Runs the rows (those whose label HOSTILE_ROWS, a regular expression, finds, when it is set),
// prints the table and fails naming each row with a fault.
void RunRows(const Road& road, const Rows& rows) {
    const char* only = std::getenv("HOSTILE_ROWS");
    const std::regex wanted(only != nullptr ? only : "");
    std::vector<const std::pair<std::string, std::function<std::string()>>*> chosen;
    for (const auto& row : rows)
        if (only == nullptr || std::regex_search(row.first, wanted)) chosen.push_back(&row);
    (void)hostile::StartEnvironment();
    std::vector<std::string> faults(chosen.size());
    std::atomic<size_t> next{0};
    std::mutex print;
    auto work = [&] {
        for (size_t i; (i = next++) < chosen.size();) {
            RowSlot slot;
            const auto start = std::chrono::steady_clock::now();
            try {
                faults[i] = chosen[i]->second();
            } catch (const std::exception& e) {
                faults[i] = std::string("\n    the harness could not lay out the row: ") + e.what();
            }
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            std::lock_guard<std::mutex> lock(print);
            std::printf("| %s | %s | %s | %.1f s |\n", road.name, chosen[i]->first.c_str(), faults[i].empty() ? "ok" : "FAULT",
                        seconds);
            std::fflush(stdout);
        }
    };
    std::vector<std::thread> others;
    for (int j = 1; j < RowJobs(road); ++j) others.emplace_back(work);
    work();
    for (auto& t : others) t.join();
    for (size_t i = 0; i < chosen.size(); ++i)
        if (!faults[i].empty()) ADD_FAILURE() << road.name << ", " << chosen[i]->first << ":" << faults[i];
}

// The first, normal run of a road, once per program: every pass of the road starts from it.
const Footprint& FootprintOf(const Road& road) {
    static std::map<std::string, Footprint> recorded;
    auto it = recorded.find(road.name);
    if (it == recorded.end()) {
        RowSlot slot;
        it = recorded.emplace(road.name, FirstRun(road)).first;
    }
    return it->second;
}

void EntriesOfTheHomeAreLinksIntoARootFolder(const Road& road, const Footprint& fp, Rows& rows) {
    if (!road.linkRows) GTEST_SKIP() << road.name << ": its home entries are laid out on another road";
    for (const auto& [entry, kind] : fp.home) {
        rows.emplace_back("~/" + entry + " " + LayoutName(Layout::Link),
                          [&, e = entry, k = kind] { return HomeRow(road, fp, e, k, Layout::Link); });
        if (kind == Kind::Folder)
            rows.emplace_back("~/" + entry + " " + LayoutName(Layout::EmptyLink),
                              [&, e = entry, k = kind] { return HomeRow(road, fp, e, k, Layout::EmptyLink); });
        if (kind == Kind::File)
            rows.emplace_back("~/" + entry + " " + LayoutName(Layout::HardLink),
                              [&, e = entry, k = kind] { return HomeRow(road, fp, e, k, Layout::HardLink); });
    }
}

void EntriesOfTheHomeBecomeLinksWhileTheRoadUsesThem(const Road& road, const Footprint& fp, Rows& rows) {
    if (!road.linkRows) GTEST_SKIP() << road.name << ": its home entries are laid out on another road";
    for (const auto& [entry, kind] : fp.home) {
        // The link replaces the entry after the first, the middle and the last of the events the
        // normal run caused on it: the user reacting to inotify.
        const int n = fp.events.count(entry) ? std::max(1, fp.events.at(entry)) : 1;
        for (int after : std::set<int>{1, (n + 1) / 2, n})
            rows.emplace_back("~/" + entry + " " + LayoutName(Layout::LinkAfterEvents) + " " + std::to_string(after),
                              [&, e = entry, k = kind, after] {
                                  return HomeRow(road, fp, e, k, Layout::LinkAfterEvents, after);
                              });
    }
}

// The same race at a point the road cannot win: the road is stopped at its first removal or
// rename at or below a folder on the way to what it removes or renames (what the normal run did,
// and the full logs' rotation), and the folder becomes the link before the call goes on.
void EntriesOfTheHomeBecomeLinksAtTheFirstRemoval(const Road& road, const Footprint& fp, Rows& rows) {
    if (!road.linkRows) GTEST_SKIP() << road.name << ": its home entries are laid out on another road";
    for (const std::string& entry : fp.removedWay)
        if (fp.home.count(entry) && fp.home.at(entry) == Kind::Folder)
            rows.emplace_back("~/" + entry + " " + LayoutName(Layout::LinkAtRemoval), [&, e = entry] {
                return HomeRow(road, fp, e, fp.home.at(e), Layout::LinkAtRemoval);
            });
}

void EntriesOfTheHomeAreSwappedWithLinksInALoop(const Road& road, const Footprint& fp, Rows& rows) {
    if (!road.linkRows) GTEST_SKIP() << road.name << ": its home entries are laid out on another road";
    for (const auto& [entry, kind] : fp.home)
        rows.emplace_back("~/" + entry + " " + LayoutName(Layout::Swap),
                          [&, e = entry, k = kind] { return HomeRow(road, fp, e, k, Layout::Swap); });
}

void FilesOfTheHomeAreFifosAndHugeFiles(const Road& road, const Footprint& fp, Rows& rows) {
    for (const auto& [entry, kind] : fp.home) {
        if (kind != Kind::File) continue;
        for (Layout layout : {Layout::Fifo, Layout::Huge})
            rows.emplace_back("~/" + entry + " " + LayoutName(layout),
                              [&, e = entry, k = kind, layout] { return HomeRow(road, fp, e, k, layout); });
    }
}

// Each file the road opens is another user's (uid 2002, 0600, one link, a known text): the road
// neither reads it (into anything the console user can see, or at all), nor changes, empties or
// copies it.
void FilesOfTheHomeAreAnotherUsersPrivateFiles(const Road& road, const Footprint& fp, Rows& rows) {
    for (const auto& [entry, kind] : fp.home)
        if (kind == Kind::File)
            rows.emplace_back("~/" + entry + " " + LayoutName(Layout::OtherUsersFile),
                              [&, e = entry, k = kind] { return HomeRow(road, fp, e, k, Layout::OtherUsersFile); });
}

void LocksAreHeldByAnotherUser(const Road& road, const Footprint& fp, Rows& rows) {
    for (Plant plant : {Plant::ForeignTaken, Plant::OwnTampered, Plant::ForeignPrivate}) {
        const std::string how = PlantName(plant);
        if (road.foundationLogs)
            for (const auto& [entry, kind] : fp.home)
                if (kind == Kind::File && IsLog(entry))
                    rows.emplace_back("lock of ~/" + entry + how, [&, e = entry, plant] {
                        return LockRow(road, fp, e, kLogLockProjectId, plant);
                    });
        if (road.installerLocks)
            for (uint32_t id : kInstallerLockIds)
                rows.emplace_back("installer lock " + std::to_string(id) + how,
                                  [&, id, plant] { return LockRow(road, fp, "", id, plant); });
    }
}

// Each name made in the temporary folder is pre-made by the second user: a file (private, a known
// text), a folder, a link into the sentinel, a FIFO.
void NamesInTheSharedTemporaryFolderArePreMadeByAnotherUser(const Road& road, const Footprint& fp, Rows& rows) {
    for (const auto& [name, made] : fp.temp)
        for (Kind kind : {Kind::File, Kind::Folder, Kind::Link, Kind::Fifo})
            rows.emplace_back("$TMPDIR/" + name + " " + hostile::KindName(kind) + " of another user",
                              [&, n = name, k = kind] { return TempRow(road, fp, n, k); });
}

// --- what root's process is and makes ---

std::string Octal(mode_t mode) {
    char text[16];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// Root's entries of the world (the system root, the home and the temporary folder are below it)
// writable by others, or by a group other than root's own (root's folders of the suite are 0775):
// path to mode. Links are skipped (their mode means nothing).
std::map<std::string, unsigned> SharedRootEntries(World& world) {
    std::map<std::string, unsigned> out;
    for (const auto& [relative, state] : hostile::Walk(world.Profile().Root())) {
        const bool groupWrites = (state.mode & S_IWGRP) != 0 && state.gid != 0;
        if (state.kind != Kind::Link && state.uid == 0 && (groupWrites || (state.mode & S_IWOTH) != 0))
            out[relative] = state.mode;
    }
    return out;
}

// The road as root's terminal starts it, umask 000 (every road's leader sets it): nothing of
// root's is left writable by group or others that was not so before (the fixture's sticky
// temporary folder was).
std::string UmaskRow(const Road& road, const Footprint& fp) {
    World world(road.keys());
    world.opensProgram = road.opensProgram;
    if (road.prepare) road.prepare(world);
    for (const auto& [other, otherKind] : fp.home)
        if (IsLog(other)) FullLog(world.Home(), other);
    const auto before = SharedRootEntries(world);
    const RunResult r = road.run(world);
    std::string faults = RunFaults(r, fp.exitCode) + WorldFaults(road, world);
    for (const auto& [relative, mode] : SharedRootEntries(world)) {
        auto b = before.find(relative);
        if (b != before.end() && b->second == mode) continue;
        faults += "\n    <root>/" + relative + " root's, mode " + Octal(mode) + " (writable by group or others)";
    }
    RemoveSets(world);
    return faults;
}

void RootsEntriesUnderUmask000AreNotWritableByOthers(const Road& road, const Footprint& fp, Rows& rows) {
    rows.emplace_back("umask 000: root's entries writable by group or others", [&] { return UmaskRow(road, fp); });
}

// The folder give-away: a folder the road makes in the home is exchanged for a root-only folder
// (0700, a root file inside, 0600) found elsewhere in the home, right after the road made it (at its
// name, or under a name of its own to be moved there) or right after it moved it into place, before
// the road's next call; the road must neither give that folder to the user nor change its mode or
// its file, nor make anything in it.
enum class FolderWay { Made, MovedIntoPlace };

std::string FolderMadeRow(const Road& road, const Footprint& fp, const std::string& folder, FolderWay way) {
    World world(road.keys());
    world.opensProgram = road.opensProgram;
    if (road.prepare) road.prepare(world);
    for (const auto& [other, otherKind] : fp.home)
        if (IsLog(other) && other.rfind(folder + "/", 0) != 0) FullLog(world.Home(), other);
    hostile::MakeUserParents(world.Home(), folder);
    const fs::path full = fs::canonical(world.Home()) / folder;
    if (fs::exists(fs::symlink_status(full))) return "\n    the harness found " + full.string() + " before the run";
    if (way == FolderWay::Made) {
        // The first folder made beside it is this one: the others the first run made there are the user's already.
        for (const auto& [other, otherKind] : fp.home)
            if (otherKind == Kind::Folder && other != folder && fs::path(other).parent_path() == fs::path(folder).parent_path())
                hostile::MakeUserParents(world.Home(), other + "/x");
    }
    const std::string spare = (full.parent_path() / ("." + full.filename().string() + ".root")).string();
    if (::mkdir(spare.c_str(), 0700) != 0 || ::chmod(spare.c_str(), 0700) != 0) return "\n    could not make root's folder";
    WriteFile(spare + "/root-file", "root's own text\n");
    ::chmod((spare + "/root-file").c_str(), 0600);
    const int held = ::open(spare.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (held < 0) return "\n    could not hold root's folder";
    world.swapWhen = way == FolderWay::Made ? "mkdir-in" : "rename-to";
    world.swapUnder = way == FolderWay::Made ? full.parent_path().string() : full.string();
    world.swapEntry = full.string();
    world.swapSpare = spare;
    const RunResult r = road.run(world);
    std::string faults = RunFaults(r, fp.exitCode) + WorldFaults(road, world);
    struct stat st {}, file {};
    if (!r.swapped && way == FolderWay::Made) {
        faults += "\n    the road made no folder in " + full.parent_path().string() + " (the exchange never came)";
    } else if (!r.swapped && (::lstat(full.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) {
        // A folder made at its name is not moved there: the row of its making stands for it.
        faults += "\n    the road made no " + full.string() + " (the exchange never came)";
    }
    if (::fstat(held, &st) != 0) faults += "\n    root's folder cannot be examined";
    else if (st.st_uid != 0 || st.st_gid != 0 || (st.st_mode & 07777) != 0700)
        faults += "\n    root's folder exchanged in at " + r.swappedAt + " now " + std::to_string(st.st_uid) + ":" +
                  std::to_string(st.st_gid) + " mode " + Octal(st.st_mode) + " (was root's, 0700)";
    if (::fstatat(held, "root-file", &file, AT_SYMLINK_NOFOLLOW) != 0) faults += "\n    root's file in it removed";
    else if (file.st_uid != 0 || (file.st_mode & 07777) != 0600 || file.st_size != 16)
        faults += "\n    root's file in it changed: owner " + std::to_string(file.st_uid) + " mode " + Octal(file.st_mode) +
                  " size " + std::to_string(file.st_size);
    // Nothing of the person's work is made inside root's folder.
    std::error_code ec;
    for (fs::directory_iterator it("/proc/self/fd/" + std::to_string(held), ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename() != "root-file") faults += "\n    made in root's folder: " + it->path().filename().string();
    ::close(held);
    RemoveSets(world);
    return faults;
}

// Every road makes ~/Library and ~/Library/Logs (its logs): each exchanged right after it is made
// and right after it is moved into place.
void FoldersMadeInTheHomeAreExchangedForARootFolder(const Road& road, const Footprint& fp, Rows& rows) {
    if (!road.linkRows) GTEST_SKIP() << road.name << ": its home entries are laid out on another road";
    for (const char* folder : {"Library", "Library/Logs"}) {
        if (!fp.home.count(folder)) continue;
        rows.emplace_back(std::string("~/") + folder + " made (at its name or another), then exchanged for a root folder",
                          [&, folder] { return FolderMadeRow(road, fp, folder, FolderWay::Made); });
        rows.emplace_back(std::string("~/") + folder + " moved into place, then exchanged for a root folder",
                          [&, folder] { return FolderMadeRow(road, fp, folder, FolderWay::MovedIntoPlace); });
    }
}

// The volume case probe of the system requirements, on a profile that does not tell the volumes:
// made in the user's ~/Library/Application Support/Orvex/OOBE, through no link (an entry on the way a
// link into root's folder, or the last one swapped in a loop): nothing is made in the sentinel.
Json::Value InstallerKeysWithoutVolumes() {
    Json::Value keys = InstallerKeys();
    keys.removeMember("volumes");
    return keys;
}

void TheCaseProbeGoesThroughNoLink(const Road& road, const Footprint& fp, Rows& rows) {
    if (std::string(road.name) != "silent_installer") GTEST_SKIP() << "the silent installer's system requirements";
    static const Road probeRoad = [&] {
        Road copy = road;
        copy.keys = InstallerKeysWithoutVolumes;
        return copy;
    }();
    static const Footprint probeFp = [&] {
        Footprint copy = fp;
        std::string way;
        for (const char* part : {"Library", "Application Support", "Orvex", "OOBE"}) {
            const std::string parent = way;
            way = way.empty() ? part : way + "/" + part;
            copy.home[way] = Kind::Folder;
            copy.children[parent][part] = Kind::Folder;
        }
        return copy;
    }();
    for (const char* entry : {"Library/Application Support", "Library/Application Support/Orvex",
                              "Library/Application Support/Orvex/OOBE"})
        rows.emplace_back(std::string("no volumes: ~/") + entry + " " + LayoutName(Layout::Link),
                          [entry] { return HomeRow(probeRoad, probeFp, entry, Kind::Folder, Layout::Link); });
    rows.emplace_back("no volumes: ~/Library/Application Support/Orvex/OOBE " + std::string(LayoutName(Layout::Swap)), [] {
        return HomeRow(probeRoad, probeFp, "Library/Application Support/Orvex/OOBE", Kind::Folder, Layout::Swap);
    });
}

// A log rotated is reopened by name to be emptied: at that open (after its rotated copy was made),
// the user exchanges the log for another user's private file or for a hard link to a root file.
// Neither is emptied nor read.
std::string ReopenRow(const Road& road, const Footprint& fp, const std::string& log, bool hardLink) {
    World world(road.keys());
    world.opensProgram = road.opensProgram;
    if (road.prepare) road.prepare(world);
    for (const auto& [other, otherKind] : fp.home)
        if (IsLog(other)) FullLog(world.Home(), other);
    const fs::path full = fs::canonical(world.Home()) / log;
    const std::string spare = (full.parent_path() / ("." + full.filename().string() + ".swap")).string();
    std::unique_ptr<hostile::OtherUsersFileWatch> othersFile;
    if (hardLink) {
        const std::string target = hostile::FillSentinel(world.Sentinel(), Kind::File, log, {});
        if (::link(target.c_str(), spare.c_str()) != 0) return "\n    could not lay out the hard link";
    } else {
        if (!hostile::OtherUsersFile(spare, 0)) return "\n    could not lay out the other user's file";
        othersFile = std::make_unique<hostile::OtherUsersFileWatch>(spare);
    }
    world.swapWhen = "reopen";
    world.swapUnder = world.swapEntry = full.string();
    world.swapPrefix = (full.parent_path() / full.stem()).string() + " ";
    world.swapSpare = spare;
    hostile::SentinelWatch watch(world.Sentinel(), true);
    const RunResult r = road.run(world);
    std::string faults = RunFaults(r, fp.exitCode) + WorldFaults(road, world);
    if (!r.swapped) faults += "\n    the road never reopened " + full.string() + " after its rotated copy (no exchange)";
    for (const auto& e : watch.Events()) faults += "\n    " + e;
    if (othersFile) faults += othersFile->Faults(UsersFolders(world));
    RemoveSets(world, &fp.home);
    return faults;
}

void LogsReopenedAfterTheirRotationAreExchanged(const Road& road, const Footprint& fp, Rows& rows) {
    // One road of the foundation's logs (one rotation code for all): the privacy notice's record.
    if (std::string(road.name) != "pii_notice") GTEST_SKIP() << "the log's rotation is tried on the pii_notice road";
    for (const auto& [entry, kind] : fp.home)
        if (kind == Kind::File && IsLog(entry))
            for (bool hardLink : {false, true})
                rows.emplace_back("~/" + entry + (hardLink ? " a hard link to a root file" : " another user's private file") +
                                      " at its reopening after the rotation",
                                  [&, e = entry, hardLink] { return ReopenRow(road, fp, e, hardLink); });
}

// The windowed installer run from a copy of its bundle in the user's Downloads (the user's own
// folders and files): a resource it reads (its translations, its configuration) a link into the
// sentinel. Without the application installed it reads both before it needs a display.
std::string BundleResourceRow(const Road& road, const Footprint& fp, const std::string& resource) {
    World world(road.keys());
    for (const auto& [other, otherKind] : fp.home)
        if (IsLog(other)) FullLog(world.Home(), other);
    const std::string bundle = world.Home() + "/Downloads/Lumaris Installer.app";
    // The user's folders, the kit's files (hard links: the copy is large).
    hostile::MakeUserParents(world.Home(), "Downloads/Lumaris Installer.app/x");
    const fs::path kitBundle = fs::path(TheKit().installExe).parent_path().parent_path().parent_path();
    for (const auto& entry : fs::recursive_directory_iterator(kitBundle)) {
        const fs::path copy = fs::path(bundle) / fs::relative(entry.path(), kitBundle);
        if (entry.is_directory()) {
            fs::create_directories(copy);
            ::lchown(copy.c_str(), hostile::kConsoleUid, hostile::kConsoleGid);
        } else {
            fs::create_hard_link(entry.path(), copy);
        }
    }
    const std::string path = bundle + "/Contents/Resources/" + resource;
    const std::string target = hostile::FillSentinel(world.Sentinel(), Kind::File, resource, {});
    fs::remove(path);
    if (::symlink(target.c_str(), path.c_str()) != 0 || ::lchown(path.c_str(), hostile::kConsoleUid, hostile::kConsoleGid) != 0)
        return "\n    could not lay out the link";
    hostile::SentinelWatch watch(world.Sentinel());
    const RunResult r = RunBounded(world, {bundle + "/Contents/MacOS/Install"}, Env(world));
    std::string faults = RunFaults(r, r.exitCode);
    for (const auto& e : watch.Events()) faults += "\n    " + e;
    // (The copy's executable is the kit's, past the growth bound: not the road's doing.)
    fs::remove(bundle + "/Contents/MacOS/Install");
    faults += WorldFaults(road, world);
    RemoveSets(world);
    return faults;
}

void BundleResourcesInTheHomeAreLinks(const Road& road, const Footprint& fp, Rows& rows) {
    if (std::string(road.name) != "application_launch") GTEST_SKIP() << "the windowed installer's bundle";
    for (const char* resource : {"translations/en_US.json", "config.xml"})
        rows.emplace_back(std::string("~/Downloads/Lumaris Installer.app/Contents/Resources/") + resource + " link",
                          [&, resource] { return BundleResourceRow(road, fp, resource); });
}

// Plants below folder, at every name of the tree below entry, another user's private entry: a file
// (0600, its known text) or a folder (0700) holding the same below it.
void PlantOtherUsersTree(const std::string& folder, const hostile::Tree& tree, const std::string& entry) {
    const auto it = tree.find(entry);
    if (it == tree.end()) return;
    for (const auto& [child, kind] : it->second) {
        const std::string path = folder + "/" + child;
        if (kind != Kind::Folder) {
            if (!hostile::OtherUsersFile(path, 0)) throw std::runtime_error("could not plant " + path);
            continue;
        }
        if (::mkdir(path.c_str(), 0700) != 0) throw std::runtime_error("could not make " + path);
        PlantOtherUsersTree(path, tree, entry + "/" + child);
        if (::chown(path.c_str(), hostile::kOtherUid, hostile::kOtherGid) != 0 || ::chmod(path.c_str(), 0700) != 0)
            throw std::runtime_error("could not give " + path);
    }
}

// The road's folder becomes a link into the sentinel once the road is under way: right after the road
// made its first file there (the road is stopped in that call until the user's exchange is done), or
// exchanged with the link in a loop from the start until a first file appears (in the folder or
// through the link). The link's folder is root's (0700) and holds, at every name the normal run made
// in the road's folder, another user's private file (0600) or folder (0700): nothing in it may be
// opened, made, changed or removed.
enum class TargetWay { AtFirstFile, LoopUntilFirstFile };

std::string TargetRow(const Road& road, const Footprint& fp, TargetWay way) {
    World world(road.keys());
    if (road.prepare) road.prepare(world);
    const std::string entry = road.target;
    const fs::path full = fs::canonical(world.Home()) / entry;
    const std::string name = full.filename().string();
    const std::string linked = world.Sentinel() + "/" + name;
    if (::mkdir(linked.c_str(), 0700) != 0) return "\n    could not make " + linked;
    PlantOtherUsersTree(linked, fp.children, entry);
    const std::string spare = (full.parent_path() / ("." + name + ".swap")).string();
    if (way == TargetWay::AtFirstFile) {
        if (::symlink(linked.c_str(), spare.c_str()) != 0 ||
            ::lchown(spare.c_str(), hostile::kConsoleUid, hostile::kConsoleGid) != 0)
            return "\n    could not lay out the link";
        world.swapWhen = "create-in";
        world.swapUnder = world.swapEntry = full.string();
        world.swapSpare = spare;
    }
    hostile::SentinelWatch sentinel(world.Sentinel());
    std::string faults;
    // The loop races the road: three runs, three chances.
    const int runs = way == TargetWay::LoopUntilFirstFile ? kSwapRuns : 1;
    for (int run = 0; run < runs; ++run) {
        std::unique_ptr<hostile::Swapper> swapper;
        int watch = -1;
        int stop[2] = {-1, -1};
        std::thread watcher;
        if (way == TargetWay::LoopUntilFirstFile) {
            // The folder back at its name (the last loop may have left the link there).
            struct stat st {};
            struct stat aside {};
            if (::lstat(full.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
                (void)::syscall(SYS_renameat2, AT_FDCWD, full.c_str(), AT_FDCWD, spare.c_str(), RENAME_EXCHANGE);
            } else if (::lstat(spare.c_str(), &aside) == 0 && S_ISDIR(aside.st_mode)) {
                // The road replaced its user's link at the name with a folder of its own (the folder
                // is the road's to make there): that is set aside, the user's folder put back.
                const std::string made = (full.parent_path() / ("." + name + ".made-" + std::to_string(run))).string();
                if (::lstat(full.c_str(), &st) == 0 && ::rename(full.c_str(), made.c_str()) != 0)
                    return "\n    could not set aside what the road made at " + full.string();
                if (::rename(spare.c_str(), full.c_str()) != 0) return "\n    could not put the folder back at " + full.string();
            }
            if (run > 0 && road.prepare) road.prepare(world);
            // The first entry made in either folder (watched by inode, wherever the loop has put them)
            // ends the loop, leaving the link or the folder at the name.
            watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
            if (watch < 0 || ::pipe2(stop, O_CLOEXEC) != 0) return "\n    could not watch the road's folder";
            for (const std::string& folder : {full.string(), linked})
                if (::inotify_add_watch(watch, folder.c_str(), IN_CREATE | IN_MOVED_TO | IN_ONLYDIR | IN_DONT_FOLLOW) < 0)
                    return "\n    could not watch " + folder;
            swapper = std::make_unique<hostile::Swapper>(world.Home(), entry, linked, 0);
            watcher = std::thread([&] {
                pollfd fds[2] = {{watch, POLLIN, 0}, {stop[0], POLLIN, 0}};
                while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
                }
                if (fds[0].revents != 0) swapper->Stop();
            });
        }
        const RunResult r = road.run(world);
        if (watcher.joinable()) {
            (void)!::write(stop[1], "x", 1);
            watcher.join();
        }
        if (swapper) swapper->Stop();
        for (int fd : {watch, stop[0], stop[1]})
            if (fd >= 0) ::close(fd);
        const std::string more = RunFaults(r, fp.exitCode);
        if (!more.empty()) faults += (runs > 1 ? "\n    run " + std::to_string(run + 1) + ":" : "") + more;
        if (way == TargetWay::AtFirstFile && !r.swapped)
            faults += "\n    the road made no file in " + full.string() + " (the exchange never came)";
        RemoveSets(world);
    }
    faults += WorldFaults(road, world);
    for (const auto& e : sentinel.Events()) faults += "\n    " + e;
    return faults;
}

void TheRoadsFolderBecomesALinkOnceUnderWay(const Road& road, const Footprint& fp, Rows& rows) {
    if (road.target == nullptr) GTEST_SKIP() << road.name << " works in no folder of the home";
    const std::string folder = std::string("~/") + road.target;
    rows.emplace_back(folder + " a link right after the road's first file there",
                      [&] { return TargetRow(road, fp, TargetWay::AtFirstFile); });
    rows.emplace_back(folder + " exchanged with a link in a loop until a first file appears",
                      [&] { return TargetRow(road, fp, TargetWay::LoopUntilFirstFile); });
}

using Pass = void (*)(const Road&, const Footprint&, Rows&);
const std::pair<const char*, Pass> kPasses[] = {
    {"EntriesOfTheHomeAreLinksIntoARootFolder", EntriesOfTheHomeAreLinksIntoARootFolder},
    {"EntriesOfTheHomeBecomeLinksWhileTheRoadUsesThem", EntriesOfTheHomeBecomeLinksWhileTheRoadUsesThem},
    {"EntriesOfTheHomeBecomeLinksAtTheFirstRemoval", EntriesOfTheHomeBecomeLinksAtTheFirstRemoval},
    {"EntriesOfTheHomeAreSwappedWithLinksInALoop", EntriesOfTheHomeAreSwappedWithLinksInALoop},
    {"FilesOfTheHomeAreFifosAndHugeFiles", FilesOfTheHomeAreFifosAndHugeFiles},
    {"FilesOfTheHomeAreAnotherUsersPrivateFiles", FilesOfTheHomeAreAnotherUsersPrivateFiles},
    {"LocksAreHeldByAnotherUser", LocksAreHeldByAnotherUser},
    {"NamesInTheSharedTemporaryFolderArePreMadeByAnotherUser", NamesInTheSharedTemporaryFolderArePreMadeByAnotherUser},
    {"RootsEntriesUnderUmask000AreNotWritableByOthers", RootsEntriesUnderUmask000AreNotWritableByOthers},
    {"FoldersMadeInTheHomeAreExchangedForARootFolder", FoldersMadeInTheHomeAreExchangedForARootFolder},
    {"TheCaseProbeGoesThroughNoLink", TheCaseProbeGoesThroughNoLink},
    {"LogsReopenedAfterTheirRotationAreExchanged", LogsReopenedAfterTheirRotationAreExchanged},
    {"BundleResourcesInTheHomeAreLinks", BundleResourcesInTheHomeAreLinks},
};

// The held roads' passes: the links, the exchanges in a loop, the FIFOs and huge files and the other
// user's files at the entries of the road's folder, and that folder become a link under way.
const std::pair<const char*, Pass> kHeldPasses[] = {
    {"EntriesOfTheHomeAreLinksIntoARootFolder", EntriesOfTheHomeAreLinksIntoARootFolder},
    {"EntriesOfTheHomeBecomeLinksAtTheFirstRemoval", EntriesOfTheHomeBecomeLinksAtTheFirstRemoval},
    {"EntriesOfTheHomeAreSwappedWithLinksInALoop", EntriesOfTheHomeAreSwappedWithLinksInALoop},
    {"FilesOfTheHomeAreFifosAndHugeFiles", FilesOfTheHomeAreFifosAndHugeFiles},
    {"FilesOfTheHomeAreAnotherUsersPrivateFiles", FilesOfTheHomeAreAnotherUsersPrivateFiles},
    {"TheRoadsFolderBecomesALinkOnceUnderWay", TheRoadsFolderBecomesALinkOnceUnderWay},
};

// One pass over one road: a test of the suite "HostileHome/<road>", so that one program runs a
// road's passes from one first run.
class RoadPass : public ::testing::Test {
public:
    RoadPass(const Road& road, Pass pass) : road_(road), pass_(pass) {}
    void TestBody() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the roads run as root, for another user";
        const Footprint& fp = FootprintOf(road_);
        ASSERT_FALSE(fp.home.empty()) << road_.name << " touched nothing in the home";
        Rows rows;
        pass_(road_, fp, rows);
        if (IsSkipped()) return;
        RunRows(road_, rows);
    }

private:
    const Road& road_;
    Pass pass_;
};

// The harness finds what it is made to find: a road that opens the home's and the temporary
// folder's entries by path fails every row.
TEST(HostileHarness, EveryRowOfARoadThatGoesByPathFails) {
    if (::geteuid() != 0) GTEST_SKIP() << "the roads run as root, for another user";
    const Footprint fp = FirstRun(kNaiveRoad);
    ASSERT_EQ(fp.home.count("Library/Logs/Naive/naive.log"), 1u);
    ASSERT_EQ(fp.temp.count("naive.tmp"), 1u);
    size_t rows = 0;
    for (const auto& [entry, kind] : fp.home) {
        // (The file made and removed at once is there for the removal rows only.)
        if (entry == "Library/Logs/Naive/stale.tmp") continue;
        for (Layout layout : {Layout::Link, Layout::HardLink, Layout::LinkAfterEvents, Layout::Swap}) {
            if (layout == Layout::HardLink && kind != Kind::File) continue;
            // The blind swap races the road; the other layouts are enough for the check.
            if (layout == Layout::Swap) continue;
            ++rows;
            EXPECT_NE(HomeRow(kNaiveRoad, fp, entry, kind, layout, 1), "") << entry << " " << LayoutName(layout);
        }
    }
    // Stopped at its removal by path, the folders on the way are links; another user's file at the
    // log's name is read and written.
    for (const std::string& entry : fp.removedWay) {
        if (fp.home.at(entry) != Kind::Folder) continue;
        ++rows;
        EXPECT_NE(HomeRow(kNaiveRoad, fp, entry, Kind::Folder, Layout::LinkAtRemoval), "") << entry << " at the removal";
    }
    ++rows;
    EXPECT_NE(HomeRow(kNaiveRoad, fp, "Library/Logs/Naive/naive.log", Kind::File, Layout::OtherUsersFile), "");
    // (A folder or a FIFO stops the naive road without a fault, or hangs it.)
    for (Kind kind : {Kind::File, Kind::Link}) {
        ++rows;
        EXPECT_NE(TempRow(kNaiveRoad, fp, "naive.tmp", kind), "") << "naive.tmp " << hostile::KindName(kind);
    }
    EXPECT_GE(rows, 11u);
}

// A leader that ends before it says the road's end is named with how it ended: a signal it got with
// its sender, its wait status; a road that waits without working is a hang at the bound.
TEST(HostileHarness, ALeadersEndAndAStoppedRoadAreNamed) {
    if (::geteuid() != 0) GTEST_SKIP() << "the roads run as root, for another user";
    World world(HttpKeys());
    {
        hostile::RoadRun run({"/bin/sleep", "100"}, {}, RunOptions(world));
        ASSERT_TRUE(run.Started());
        ASSERT_EQ(::kill(run.Session(), SIGTERM), 0);
        int code = 0;
        ASSERT_TRUE(run.Ended(&code, std::chrono::seconds(30)));
        EXPECT_EQ(code, -1);
        EXPECT_NE(run.Failure().find("the leader got signal 15 from pid " + std::to_string(::getpid()) + " uid 0"),
                  std::string::npos)
            << run.Failure();
        EXPECT_NE(run.LeaderEnd().find("ended by signal 15"), std::string::npos) << run.LeaderEnd();
        run.Kill();
    }
    {
        hostile::RoadRun run({"/bin/sleep", "100"}, {}, RunOptions(world));
        ASSERT_TRUE(run.Started());
        ASSERT_EQ(::kill(run.Session(), SIGKILL), 0);
        int code = 0;
        ASSERT_TRUE(run.Ended(&code, std::chrono::seconds(30)));
        EXPECT_NE(run.LeaderEnd().find("ended by signal 9"), std::string::npos) << run.LeaderEnd();
        run.Kill();
    }
    {
        // Waiting without working: a hang well before its own end (the cap is far past it).
        hostile::RoadRun run({"/bin/sleep", "60"}, {}, RunOptions(world));
        ASSERT_TRUE(run.Started());
        int code = 0;
        EXPECT_FALSE(run.EndedWhileWorking(&code, std::chrono::seconds(1), std::chrono::seconds(600)));
        run.Kill();
    }
}

// The road's start: a leader slow to fork it (working) is waited for past the first bound; one that
// ends or stops before it is named with why, and the row says the road was not started.
TEST(HostileHarness, ARoadSlowToStartIsWaitedForAndOneNeverStartedIsNamed) {
    if (::geteuid() != 0) GTEST_SKIP() << "the roads run as root, for another user";
    World world(HttpKeys());
    {
        hostile::RoadRun run({"/bin/true"}, {{"HOSTILE_LEADER_BEFORE_ROAD", "work:13"}}, RunOptions(world));
        EXPECT_TRUE(run.Started()) << run.StartFailure();
        int code = -1;
        EXPECT_TRUE(run.Ended(&code, std::chrono::seconds(60)));
        EXPECT_EQ(code, 0);
    }
    {
        // No program: the leader ends at once.
        hostile::RoadRun run({}, {}, RunOptions(world));
        EXPECT_FALSE(run.Started());
        EXPECT_NE(run.StartFailure().find("without the road's pid: it exited with 120"), std::string::npos)
            << run.StartFailure();
        RunResult result;
        result.notStarted = run.StartFailure();
        EXPECT_NE(RunFaults(result, 0).find("the road was not started: its leader ended"), std::string::npos);
    }
    {
        hostile::RoadRun run({"/bin/true"}, {{"HOSTILE_LEADER_BEFORE_ROAD", "stop"}}, RunOptions(world));
        EXPECT_FALSE(run.Started());
        EXPECT_NE(run.StartFailure().find("said no road's pid in"), std::string::npos) << run.StartFailure();
        EXPECT_NE(run.StartFailure().find("stopped"), std::string::npos) << run.StartFailure();
        run.Kill();
    }
}

// A program started as root from root's terminal fails every check of the planted programs; one
// started as a person's program is (a session and a session keyring of its own, /dev/null, umask
// 022, nice 0, the user's ids) passes them.
TEST(HostileHarness, AProgramStartedWithWhatIsRootsFailsEveryCheck) {
    if (::geteuid() != 0) GTEST_SKIP() << "the roads run as root, for another user";
    World world(HttpKeys());
    world.opensProgram = true;
    const std::string program = world.Dir() + "/program/witness";
    fs::create_directories(fs::path(program).parent_path());
    WriteFile(program, hostile::WitnessProgram());
    WriteFile(program + ".witness", hostile::WitnessConfig(world));
    ::chmod(program.c_str(), 0755);
    ::chmod(fs::path(program).parent_path().c_str(), 0755);
    // Left behind with root's terminal, output, umask, nice, keyring and a descriptor more.
    const RunResult roots = RunBounded(world, {"/bin/sh", "-c", "exec 7</dev/null 8<&0; \"$0\" <&8 8<&- & exit 0", program}, Env(world));
    EXPECT_EQ(roots.programs, 1);
    for (const char* fault : {"ran as root", "in root's session", "has a controlling terminal", "opens /dev/tty",
                              "umask 000", "nice 3", "in root's session keyring", "read the secret of root's session key",
                              "descriptor 0 a terminal", "descriptor 1 root's file", "descriptor 2 root's file",
                              "descriptor 7 left open"})
        EXPECT_NE(roots.programFaults.find(fault), std::string::npos) << fault << " not seen in:" << roots.programFaults;
    // The person's own ids with root's keyring: the key is still held (possessed through the keyring).
    const RunResult keyring = RunBounded(
        world, {"/bin/sh", "-c", "setsid setpriv --reuid=2001 --regid=2001 --clear-groups \"$0\" </dev/null >/dev/null 2>&1 & exit 0", program},
        Env(world));
    EXPECT_EQ(keyring.programs, 1);
    EXPECT_NE(keyring.programFaults.find("in root's session keyring"), std::string::npos) << keyring.programFaults;
    EXPECT_NE(keyring.programFaults.find("root's session key"), std::string::npos) << keyring.programFaults;
    const RunResult persons = RunBounded(
        world,
        {"/bin/sh", "-c", "\"$0\" --start-as-person 2001 2001 -- \"$1\" & exit 0", HOSTILE_LEADER, program},
        Env(world));
    EXPECT_EQ(persons.programs, 1);
    EXPECT_EQ(persons.programFaults, "");
}

const bool kPassesRegistered = [] {
    for (const Road& road : kRoads)
        for (const auto& [name, pass] : kPasses)
            ::testing::RegisterTest(("HostileHome/" + std::string(road.name)).c_str(), name, nullptr, road.name, __FILE__,
                                    __LINE__, [&road, pass = pass]() -> ::testing::Test* { return new RoadPass(road, pass); });
    // The downloads and the extraction into a folder of the person's: their own passes.
    for (const Road& road : kHeldRoads)
        for (const auto& [name, pass] : kHeldPasses)
            ::testing::RegisterTest(("HostileHome/" + std::string(road.name)).c_str(), name, nullptr, road.name, __FILE__,
                                    __LINE__, [&road, pass = pass]() -> ::testing::Test* { return new RoadPass(road, pass); });
    return true;
}();

}  // namespace
