/*
 * Checks how serial number, platform UUID and the virtual-machine answer are chosen among profile
 * keys, DMI files, the machine id and cpuinfo. The tests build a small file tree in the profile's
 * folder, point "hardwareRoot" at it and compare the answers with those expected. A ProfileScope
 * must exist before the FakeHardware that uses it, and files must be in place before the question
 * is asked. The table tests make a new pair for each row, so no file or key is carried on from the
 * row before.
 */
#include "platform/sysinfo/HardwareIdentity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "testing/support/ProfileScope.h"
#include "testing/support/TempDir.h"

namespace sysinfo = lumaris::platform::sysinfo;
using lumaris::testing::MakeDirs;
using lumaris::testing::ProfileScope;
using lumaris::testing::WriteFile;

namespace {

// A fake hardware tree under the profile's folder, named by "hardwareRoot".
class FakeHardware {
public:
    // Makes the folders that Put() writes into, then sets "hardwareRoot"; until that update the
    // lookups would not be directed to this tree.
    explicit FakeHardware(ProfileScope& profile) : profile_(profile), root_(profile.Dir() + "/hw") {
        MakeDirs(root_ + "/sys/class/dmi/id");
        MakeDirs(root_ + "/etc");
        MakeDirs(root_ + "/proc");
        Json::Value extra(Json::objectValue);
        extra["hardwareRoot"] = root_;
        profile_.Update(extra);
    }
    // The default mode 0444 lets every user read the file, so a DMI value written without a mode
    // counts. The chmod comes after the write and sets the exact bits, whatever the umask.
    void Put(const std::string& relative, const std::string& text, mode_t mode = 0444) {
        ::unlink((root_ + "/" + relative).c_str());  // a read-only file is replaced, also without root
        WriteFile(root_ + "/" + relative, text);
        ::chmod((root_ + "/" + relative).c_str(), mode);
    }

private:
    // Held by reference, so the scope must outlive this object; the tests declare it first.
    ProfileScope& profile_;
    std::string root_;
};

// Relative to the hardware root, as Put() expects.
const char* kSerial = "sys/class/dmi/id/product_serial";
const char* kUuid = "sys/class/dmi/id/product_uuid";

}  // namespace

// The mode belongs to the DMI file alone; the machine id gets Put()'s default. Mode 0440 shows
// that group access is not enough, since the bit for others decides. The rows at 0400 and 0440
// expect the machine id whoever runs the test, root included.
TEST(HardwareIdentity, DmiOnlyWhenEveryUserMayReadItElseMachineId) {
    struct Case {
        const char* name;
        const char* dmi;  // null: no file
        mode_t mode;
        const char* machineId;
        std::optional<std::string> serial;
    } cases[] = {
        {"world-readable, line feed trimmed", "C02TESTSERIAL\n", 0444, "m1\n", "C02TESTSERIAL"},
        {"root-only", "C02TESTSERIAL\n", 0400, "abcdef0123\n", "abcdef0123"},
        {"group-readable only", "C02TESTSERIAL\n", 0440, "abcdef0123", "abcdef0123"},
        {"empty serial", " \n", 0444, "abcdef0123\n", "abcdef0123"},
        {"no serial file", nullptr, 0444, "abcdef0123\n", "abcdef0123"},
        {"nothing at all", nullptr, 0444, nullptr, std::nullopt},
        {"empty machine id", nullptr, 0444, "\n", std::nullopt},
    };
    for (const auto& c : cases) {
        ProfileScope profile;
        FakeHardware hw(profile);
        if (c.dmi) hw.Put(kSerial, c.dmi, c.mode);
        if (c.machineId) hw.Put("etc/machine-id", c.machineId);
        EXPECT_EQ(sysinfo::HardwareSerial(), c.serial) << c.name;
    }
}

// The profile's hardware root may be a folder a user controls: a file below it is reached without a
// link, at its name or on the way.
TEST(HardwareIdentity, ALinkBelowTheHardwareRootIsNotFollowed) {
    // The rows cover a link as the file itself, a link as a parent folder and a link at the
    // fallback. In the last row no DMI serial exists and the machine id is refused too, so nothing
    // is left to answer with.
    const struct {
        const char* what;
        const char* link;    // made a link to a file or folder of the same content
        const char* target;  // relative to the link's folder
        std::optional<std::string> serial;
    } rows[] = {
        {"the serial a link", "sys/class/dmi/id/product_serial", "serial-elsewhere", "abcdef0123"},
        {"a folder on the way a link", "sys/class/dmi", "dmi-elsewhere", "abcdef0123"},
        {"the machine id a link", "etc/machine-id", "id-elsewhere", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        ProfileScope profile;
        FakeHardware hw(profile);
        const std::string root = profile.Dir() + "/hw/";
        MakeDirs(root + "sys/class/dmi-elsewhere/id");
        // The link targets hold usable values, so a followed link would show up as "C02TESTSERIAL"
        // or "fedcba9876" in place of the expected answer.
        WriteFile(root + "sys/class/dmi-elsewhere/id/product_serial", "C02TESTSERIAL\n");
        WriteFile(root + "sys/class/dmi/id/serial-elsewhere", "C02TESTSERIAL\n");
        WriteFile(root + "etc/id-elsewhere", "fedcba9876\n");
        hw.Put("etc/machine-id", "abcdef0123\n");
        // symlink fails when the name is taken, so the file or whole folder goes first. For the
        // serial row nothing is there yet, which remove_all accepts.
        std::filesystem::remove_all(root + row.link);
        ASSERT_EQ(::symlink(row.target, (root + row.link).c_str()), 0);
        EXPECT_EQ(sysinfo::HardwareSerial(), row.serial);
    }
}

// The same file is put twice with only the mode changed, 0400 and then 0444, so the permission
// alone moves the answer from the machine id to the UUID. It also requires the second call to look
// at the file again.
TEST(HardwareIdentity, PlatformUuidFollowsTheSameRules) {
    ProfileScope profile;
    FakeHardware hw(profile);
    hw.Put("etc/machine-id", "0f1e2d3c4b5a\n");
    hw.Put(kUuid, "4C4C4544-0042-3510-8052-B4C04F564433\n", 0400);
    EXPECT_EQ(sysinfo::PlatformUuid(), "0f1e2d3c4b5a");
    hw.Put(kUuid, "4C4C4544-0042-3510-8052-B4C04F564433\n", 0444);
    EXPECT_EQ(sysinfo::PlatformUuid(), "4C4C4544-0042-3510-8052-B4C04F564433");
}

TEST(HardwareIdentity, ProfileKeysComeFirst) {
    ProfileScope profile;
    FakeHardware hw(profile);
    // The files hold readable values that differ from the keys, so an answer taken from the tree
    // would fail the comparison.
    hw.Put(kSerial, "REAL\n");
    hw.Put(kUuid, "REAL-UUID\n");
    Json::Value extra(Json::objectValue);
    extra["hardwareSerial"] = "C02TESTSERIAL";
    extra["platformUuid"] = "UUID-1";
    profile.Update(extra);
    EXPECT_EQ(sysinfo::HardwareSerial(), "C02TESTSERIAL");
    EXPECT_EQ(sysinfo::PlatformUuid(), "UUID-1");
    extra["hardwareSerial"] = "";
    profile.Update(extra);
    EXPECT_EQ(sysinfo::HardwareSerial(), std::nullopt);
}

// Rows with a null profile value leave the key out and test the two hints separately.
// "nohypervisor" requires the flag to match as a whole word. In "profile says no" both hints are
// present and the boolean false still wins.
TEST(HardwareIdentity, VirtualMachineFromTheHypervisorFlagOrTheSerialMarker) {
    struct Case {
        const char* name;
        const char* flags;
        const char* serial;
        Json::Value profileValue;
        bool expected;
    } cases[] = {
        {"bare metal", "fpu vme sse2", "C02TESTSERIAL", Json::Value(), false},
        {"hypervisor flag", "fpu hypervisor sse2", "C02TESTSERIAL", Json::Value(), true},
        {"flag-like word is not the flag", "fpu nohypervisor", "C02TESTSERIAL", Json::Value(), false},
        {"serial marker", "fpu", "0", Json::Value(), true},
        {"profile says no", "fpu hypervisor", "0", Json::Value(false), false},
        {"profile says yes", "fpu", "C02", Json::Value(true), true},
    };
    for (const auto& c : cases) {
        ProfileScope profile;
        FakeHardware hw(profile);
        // Follows the cpuinfo layout of tabs before the colon and a blank line between processors.
        // The second processor has no flags line, so the flag has to be found in the first block.
        hw.Put("proc/cpuinfo", std::string("processor\t: 0\nflags\t\t: ") + c.flags + "\n\nprocessor\t: 1\n");
        hw.Put(kSerial, std::string(c.serial) + "\n");
        if (!c.profileValue.isNull()) {
            Json::Value extra(Json::objectValue);
            extra["virtualMachine"] = c.profileValue;
            profile.Update(extra);
        }
        EXPECT_EQ(sysinfo::IsVirtualMachine(), c.expected) << c.name;
    }
}
