#pragma once
// The handle of a file that a download writes into. Every read and write is one step under the
// handle's mutex; failures never throw: they return false and leave a class-1 error record whose
// code says disk full, missing path or other failure.
#include <cstdint>
#include <string>

#include "download/engine/EngineFileUtils.h"
#include "download/engine/Mutex.h"
#include "download/engine/TransferErrorInfo.h"

namespace gde {

class FileHandler {
public:
    FileHandler();
    ~FileHandler();
    FileHandler(const FileHandler&) = delete;
    FileHandler& operator=(const FileHandler&) = delete;

    // Opens the run's own existing file name below the held folder for reading and writing (two
    // attempts, 500 ms apart), as openOwnFile opens it: never through a link. The handler keeps the
    // descriptor only: every later read and write goes through it.
    bool open(const HeldFolder& folder, const std::string& name);
    bool write(uint64_t offset, const void* bytes, uint32_t length);
    // write, with the segment message on failure.
    bool writeSegment(uint64_t offset, const void* bytes, uint32_t length);
    // Reads up to length bytes; a read past the end delivers what exists (count in bytesRead).
    bool read(uint64_t offset, void* buffer, uint32_t length, uint32_t* bytesRead = nullptr);
    bool readToEnd(uint64_t offset, std::string& out);
    // Puts everything written so far on the disk.
    bool sync();
    // A descriptor of its own on the open file (close-on-exec), for a flush that must not hold the
    // handler's lock; -1 when none is open. The caller closes it.
    int duplicateDescriptor();
    bool close();
    bool isOpen();
    // The very file open (not known when none is).
    FileIdentity identity();
    // The open file's length; false when none is open or it cannot be told.
    bool size(uint64_t& out);
    TransferErrorInfo getErrorInfo();
    // The path the file was opened by: for messages and the volume's figures only.
    const std::string& path() const { return path_; }

private:
    void recordFailure(int err, const std::string& message);

    int fd_ = -1;
    Mutex lock_;
    TransferErrorInfo error_;
    std::string path_;
};

}  // namespace gde
