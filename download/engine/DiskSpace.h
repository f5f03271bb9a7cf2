#pragma once
// Free space and per-user disk quota of the volume that holds a path, and the classification of a
// failed file operation as "disk full" or another file-system failure.
#include <sys/types.h>

#include <cstdint>
#include <string>

namespace gde {

struct QuotaRecord {
    uint64_t softLimitBytes = 0;
    uint64_t hardLimitBytes = 0;
    uint64_t currentBytes = 0;
};

// What the system tells about a volume; tests replace it.
class DiskSpaceSource {
public:
    virtual ~DiskSpaceSource() = default;
    virtual bool isSuperuser() = 0;
    // 1 quotas on, 0 off; -1 the query failed (err holds errno).
    virtual int userQuotaState(const std::string& path, int& err) = 0;
    virtual bool userQuota(const std::string& path, uid_t uid, QuotaRecord& out, int& err) = 0;
    // Bytes free for the current user on the volume of path; false when the path does not exist.
    virtual bool freeBytes(const std::string& path, uint64_t& out) = 0;
};

// nullptr restores the system's source. The source must outlive its use.
void setDiskSpaceSource(DiskSpaceSource* source);

// 0 no quota applies, 1 a quota applies (available set), -1 error.
int util_GetQuotaSize(const std::string& path, uint64_t& available);
// Bytes the current user may still write on the volume of path: its free space, within the quota.
// False (out 0) when neither can be told.
bool availableDiskSpace(const std::string& path, uint64_t& out);
// True when more than required bytes are free (and within the quota) for the current user.
bool hasEnoughDiskSpace(const std::string& path, uint64_t required);
// Code of a failed file operation at path: kDiskFullCode for ENOSPC and EDQUOT; any other
// systemError (the errno of the failure) itself. When the failure is unknown (0): ENOENT when the
// path or its folder is missing, kDiskFullCode when the volume answers that it lacks the space, else
// (also a volume that cannot be asked) kOtherFileSystemCode.
int64_t classifyDiskError(const std::string& path, uint64_t required, int systemError);

}  // namespace gde
