#pragma once
// The install-location browser: a modal folder chooser (behind FolderPanel) and the check that a
// chosen folder can take an install.
#include <functional>
#include <optional>
#include <string>

// What the browser asks of a folder chooser.
struct FolderPanelOptions {
    std::string startFolder;
    bool canChooseFiles = false;
    bool canChooseFolders = true;
    bool canCreateFolders = true;
    bool allowsMultipleSelection = false;
    std::string title;
    std::string prompt;
    // Whether an entry may be shown and chosen.
    std::function<bool(const std::string&)> showAndAccept;
};

class FolderPanel {
public:
    virtual ~FolderPanel() = default;
    // Runs modally: the chosen path, or nothing when the user cancelled.
    virtual std::optional<std::string> run(const FolderPanelOptions& options) = 0;
};

class QWMOpenPanelDelegate {
public:
    static QWMOpenPanelDelegate& sharedDelegate();
    static void finalize() {}

    // False for no path, a relative one, or a package.
    bool restrictFileOrPackage(const std::string& path) const;
    bool shouldShowFilename(const std::string& path) const { return restrictFileOrPackage(path); }
    bool isValidFilename(const std::string& path) const { return restrictFileOrPackage(path); }

    // The folder check; on failure errNum receives "1", "3" to "7" and the answer is false.
    bool isInstallableFile(const std::string& path, std::string& errNum) const;

    // The mount table the check reads (/proc/self/mountinfo unless replaced).
    void setMountInfoReader(std::function<std::string()> reader) { mountInfo_ = std::move(reader); }

private:
    std::function<std::string()> mountInfo_;
};

class BrowseObject {
public:
    explicit BrowseObject(FolderPanel& panel) : panel_(panel) {}

    void browseCall(const std::string& startPath);

    bool succeeded() const { return succeeded_; }
    std::string outInstallPath() const { return outInstallPath_; }
    std::string outDisplayPath() const { return outDisplayPath_; }
    std::string outErrNumStr() const { return outErrNumStr_; }

private:
    FolderPanel& panel_;
    bool succeeded_ = false;
    std::string outInstallPath_;
    std::string outDisplayPath_;
    std::string outErrNumStr_;
};
