#pragma once
// The platform profile: what Linux cannot tell, or what tests must control.
//
// The file named by LUMARIS_PLATFORM_PROFILE is a JSON object. Keys:
//   systemRoot          folder under which every macOS system path is placed ("/" by default)
//   consoleUser         {name, uid, gid, home}; null: nobody is logged in; absent: the real session user.
//                       home defaults to <systemRoot>/Users/<name>
//   osVersion           reported system version ("13.0.0" by default)
//   architecture        machine name (uname by default)
//   translated          the process runs translated (false by default); an integer is taken as the raw
//                       translation value (1 means translated)
//   preferredLanguages  ordered language tags (from LANGUAGE / LC_ALL / LC_MESSAGES / LANG by default)
//   currentLocale       locale identifier such as "ar_SA" (from LC_ALL / LC_MESSAGES / LANG by default)
//   volumes             [{mountPoint, name, caseSensitive, removable, hidden}]: the mounted volumes;
//                       mountPoint is a macOS path ("/", "/Volumes/X") placed under systemRoot.
//                       Without it the mounts of /proc/self/mounts are listed
//   cpu                 {brand, cores, frequencyHz}: the processor (by default /proc/cpuinfo and /sys);
//                       when present, a missing member is a fact that cannot be read
//   memoryBytes         physical memory (the kernel's page count by default)
//   openGLMajorVersion  highest OpenGL major version of the renderers (none by default)
//   dpiRatio            scale factor of the main screen, a positive number (1.0 by default)
//   displays            what the display profiler reports: an array of graphics processors in its item
//                       form (sppci_model, spdisplays_vram, spdisplays_ndrvs: [{_spdisplays_resolution,
//                       spdisplays_main}]), or a text printed as is; /sys/class/drm by default
//   hardwareSerial      the machine's serial number (by default the DMI product serial, only when every
//                       user may read it; platform/sysinfo/MachineFacts.h)
//   hardwareModel       the hardware model identifier (the DMI product name by default)
//   imageRegistry       the file that records attached disk images
//                       (<systemRoot>/var/run/lumaris-diskimages.json by default)
//   tools               {name: path} of outside tools: "hdiutil" (/usr/bin/hdiutil), "system_profiler"
//                       (/usr/sbin/system_profiler), "activity_monitor" (first system monitor on PATH),
//                       "codesign" (/usr/bin/codesign), "xdg-open" (/usr/bin/xdg-open), ...
//   proxy               {http, https, noProxy}: proxy URLs for http:// and https:// requests and the hosts
//                       reached directly; present (even empty) it replaces http_proxy, https_proxy and
//                       no_proxy of the environment (platform/http/NetworkSettings.h)
//   trustedCaFile       PEM file of trusted anchors. For HTTPS (platform/http) it is trusted in addition
//                       to the system store; for code signatures (platform/codesign) it is the only trust
//                       store (none by default, so no signature is trusted)
//   codeSigningAnchorSha256  hex SHA-256 of the maker's anchor certificate, which the maker's code
//                       signatures must chain to (none by default: no code counts as the maker's)
//   serviceHosts        {host: "127.0.0.1:port"}: where connections to a built-in host go; the Host header
//                       and the TLS name stay the host; "*" takes every other host but the loopback
//                       names when no proxy is used (platform/http)
//   signinServices      {"identity", "delegation", "ingest", "logCollection"}: each "https://127.0.0.1:<port>"
//                       (or [::1], localhost) replaces that sign-in service's built-in origin in every
//                       environment, so URLs name the loopback server itself (the ingest URL keeps
//                       "/ingest"); TLS is still verified. Other values are ignored with one error line.
//                       The sign-in web view cannot reach serviceHosts, hence this key
//                       (signin/base/OrvexEndpointConfig.h)
//   processHome         home folder of the user the process runs as (by default the console user's home
//                       when the uids match, else the effective user's password entry under systemRoot);
//                       root passes over another user's home here; SystemFolders.h ProcessUserHome()
//   platformUuid, virtualMachine, hardwareRoot  the machine's identity (with hardwareSerial) and the folder
//                       its DMI, machine-id and cpuinfo files are read under (platform/sysinfo/HardwareIdentity.h)
//   elevation, helperTool  administrator rights and the privileged helper tool
//                       (platform/elevation/Elevation.h)
//   launchRecordFile    file to which launchctl requests are appended instead of being run
//                       (platform/launch/Launchctl.h); none by default: nothing is recorded
//   signinFsStoreKeyFile  file holding the 32-byte key of the sign-in library's encrypted file store (one
//                       trailing line feed ignored); a built-in key by default (signin/storage/DataStorageFs.h)
//   signinIngestProjectFile  file holding the sign-in telemetry's project text, also its ingest API key (one
//                       trailing line feed ignored); a built-in text by default (signin/telemetry/ZolIngestEvent.h)
// Without the variable the real system is used. A variable that names a file that cannot be read,
// that is no JSON object, or whose keys above (and the members of consoleUser and of each volume)
// are of the wrong type cannot be used: falling back to the real system could touch the real "/".
// This reader is the one place that checks those types; every program reads the profile once at its
// start (platform/ownfiles/ProgramStart.h) and ends with the error's line when it cannot be used.
#include <json/value.h>
#include <sys/types.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace lumaris::platform {

struct ConsoleUser {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
    std::string home;
};

// A profile that cannot be used. what() is the whole line: "The platform profile <path> cannot be
// used: <why>", why naming the field and what is wrong ("consoleUser.uid is a text, not a number").
class ProfileError : public std::runtime_error {
public:
    ProfileError(const std::string& path, const std::string& why);
    const std::string& Why() const { return why_; }

private:
    std::string why_;
};

class Profile {
public:
    // The profile in force; loaded on first use. Throws ProfileError when it cannot be used.
    static std::shared_ptr<const Profile> Current();
    // Reads LUMARIS_PLATFORM_PROFILE again (tests change it between cases); throws ProfileError.
    static void Reload();
    // Parses a profile document; throws ProfileError (a std::runtime_error) on a malformed one.
    static std::shared_ptr<const Profile> FromJson(const std::string& text);
    static std::shared_ptr<const Profile> RealSystem();

    bool FromFile() const { return fromFile_; }
    const std::string& SystemRoot() const { return systemRoot_; }
    // A macOS system path ("/Library/Logs") placed under the system root.
    std::string SystemPath(const std::string& macPath) const;
    const std::optional<ConsoleUser>& GetConsoleUser() const { return consoleUser_; }
    const std::string& OsVersion() const { return osVersion_; }
    const std::string& Architecture() const { return architecture_; }
    bool Translated() const { return translated_; }
    const std::vector<std::string>& PreferredLanguages() const { return preferredLanguages_; }
    const std::string& CurrentLocale() const { return currentLocale_; }
    const Json::Value& Raw() const { return raw_; }

private:
    bool fromFile_ = false;
    std::string systemRoot_ = "/";
    std::optional<ConsoleUser> consoleUser_;
    std::string osVersion_ = "13.0.0";
    std::string architecture_;
    bool translated_ = false;
    std::vector<std::string> preferredLanguages_;
    std::string currentLocale_;
    Json::Value raw_;
};

// The real session user: SUDO_UID or PKEXEC_UID when running as root through them, else the real uid.
std::optional<ConsoleUser> RealSessionUser();

}  // namespace lumaris::platform
