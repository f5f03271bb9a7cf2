#pragma once
// Obtains the installer library "OrvexVOZ.dylib", checks its code signature and loads it: the work
// of the administrator-only state DOWNLOAD_AND_LOAD_VOZ, run on a thread of its own while the
// workflow waits in DOWNLOADING_VOZ.
//
// Sources: the package folder next to the installer (install kinds 1 and 5), the installed copy on
// the machine when it is at least as new as the application record's pxbVersion, else the VOZ
// package downloaded into the VOZ folder ("<temporary folder>/QWPXB").
//
// Whatever the source, the library and its detached signature ("<library>.sig") are first placed
// in the VOZ folder, which only root (the installer's user) can change. The loader makes that folder
// (MadeFolder, 0700) and holds it from its making to its removal: the copies are made, and a download
// searched, through the held folder, never by its path. Each attempt removes the folder an earlier
// attempt of this loader made, with what it holds; anything else at its name is left as it is and the
// attempt fails with 44, saying why. The folder goes with the loader. The file is then opened,
// its signature, its signer (the maker's exact name) and its anchor (pinned) are checked, and the
// very file that was opened and checked is loaded. Failures: 43 copy, 42 no trusted signature,
// 72 not the maker's, 1 load ("VOZLoadFailure"); each through handleError with button set 0.
#include <memory>
#include <string>

#include "foundation/Threads.h"
#include "platform/homefiles/MadeFolder.h"

class NativeLibrary;
class VozWorkflowHost;
class VozPackageDownloader;

// Where the library is looked for besides a download.
struct VozLibraryLocations {
    std::string packageLibrary;    // "<folder that holds the installer>/resources/OrvexVOZ.dylib"
    std::string installedLibrary;  // "<desktop common folder>/Core/OrvexVOZ.dylib"
    static VozLibraryLocations System();
};

class VozLibraryLoader {
public:
    // The library handle is the workflow's; downloader may be null (a download then fails).
    VozLibraryLoader(VozWorkflowHost& host, NativeLibrary& library, VozPackageDownloader* downloader,
                     VozLibraryLocations locations = VozLibraryLocations::System());
    ~VozLibraryLoader();  // waits for the VOZ thread
    VozLibraryLoader(const VozLibraryLoader&) = delete;
    VozLibraryLoader& operator=(const VozLibraryLoader&) = delete;

    // The handler of DOWNLOAD_AND_LOAD_VOZ: starts the VOZ thread (state DOWNLOADING_VOZ), or does
    // the work on the calling thread when no thread can be created.
    void processDownloadAndLoadVOZState();
    // The VOZ thread's work: downloadAndLoadVOZ, then INSTALL_OQW with progress 5 on success
    // (unless log collection is running).
    void handleDownloadVOZState();
    // True when the library is loaded.
    bool downloadAndLoadVOZ();

    // Joins the VOZ thread when there is one; true when one was joined.
    bool waitForVozThread();

    // "<temporary folder>/QWPXB"; empty when there is no temporary folder.
    std::string vozFolder();

    static constexpr const char* kLibraryName = "OrvexVOZ.dylib";

private:
    static void* downloadVOZThreadProc(void* self);
    // Makes the VOZ folder afresh (folder: its path); false with why when it cannot be had.
    bool prepareVozFolder(const std::string& folder, std::string& why);
    // Removes the VOZ folder this loader made, with what it holds; false with why when it stays.
    bool removeVozFolder(std::string& why);
    // The library of a download below the VOZ folder (folder: its path), looked for through the held
    // folder; false with why when the download cannot be searched.
    bool downloadedLibraryPath(const std::string& folder, std::string& path, std::string& why);
    bool checkAndLoad(const std::string& path);

    VozWorkflowHost& host_;
    NativeLibrary& library_;
    VozPackageDownloader* downloader_;
    VozLibraryLocations locations_;
    OOBEThreadHandle thread_{};
    std::unique_ptr<lumaris::platform::homefiles::MadeFolder> made_;  // the VOZ folder this loader made
};
