#pragma once
// The handle of a file that a download writes into. Every read and write is one step under the
// handle's mutex; failures never throw: they return false and leave a class-1 error record whose
// code says disk full, missing path or other failure.
#include <cstdint>
#include <string>

#include "download/engine/Mutex.h"
#include "download/engine/TransferErrorInfo.h"

namespace gde {

class FileHandler {
public:
    FileHandler();
    ~FileHandler();
    FileHandler(const FileHandler&) = delete;
    FileHandler& operator=(const FileHandler&) = delete;

    // Opens an existing file for reading and writing (two attempts, 500 ms apart). Links are not followed.
    bool open(const std::string& path);
    bool openForUpdate(const std::string& path);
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
    TransferErrorInfo getErrorInfo();
    const std::string& path() const { return path_; }

private:
    void recordFailure(int err, const std::string& message);

    int fd_ = -1;
    Mutex lock_;
    TransferErrorInfo error_;
    std::string path_;
};

}  // namespace gde
