// The mount table: decoding of mountinfo lines (escapes, optional fields, mounts over the same
// point), which file systems count as local disks, the mount that holds a path (whole path
// components), and a look at this machine's real table.
#include "platform/Disk.h"

#include <gtest/gtest.h>
#include <sys/sysmacros.h>

#include <string>
#include <vector>

namespace {

// The parser has to find the " - " separator on its own, because the count of optional fields
// before it varies: none on most lines, "shared:1" on the root line, and two on the /mnt line.
TEST(DiskTest, ParseMountInfoDecodesAndClassifies) {
  // The C++ "\\040" puts a backslash and 040 into the text, which is mountinfo's octal escape for
  // a space, so the expected mount point is "/mnt/my disk".
  const std::string text =
      "21 27 0:20 / /proc rw,relatime - proc proc rw\n"
      "27 1 254:0 / / rw,relatime shared:1 - ext4 /dev/vda rw,discard\n"
      "30 27 8:17 / /mnt/my\\040disk rw master:2 propagate_from:1 - xfs /dev/sdb1 rw\n"
      "31 27 0:40 / /net rw - nfs4 server:/export rw\n"
      "32 27 0:41 / /share rw - ext4 //host/share rw\n"  // network source, whatever the type
      "33 27 7:0 / /media/cd ro - iso9660 /dev/sr0 ro\n"
      "34 27 0:42 / /home/u/remote rw - fuse.sshfs u@host: rw\n"
      "35 27 8:33 / /ntfs rw - fuseblk /dev/sdc1 rw\n"
      "36 27 0:43 / /dev/shm rw - tmpfs tmpfs rw\n"
      "37 27 0:44 / /var/lib/c/merged rw - overlay overlay rw\n"
      "38 27 7:3 / /snap/core/1 ro - squashfs /dev/loop3 ro\n"
      "39 36 0:45 / /dev/shm rw - tmpfs tmpfs2 rw\n"  // mounted over /dev/shm
      "garbage line\n"
      "40 27 0:46 / /short rw -\n";
  const std::vector<plat::MountedFs> m = plat::ParseMountInfo(text);

  struct Want {
    const char* mountPoint;
    const char* type;
    const char* source;
    bool examined;
  };
  // Fourteen input lines give eleven entries. The line with id 39 takes the /dev/shm slot in
  // place, and the garbage line and the "/short" line, which has nothing after its separator, are
  // dropped. The examined column fixes which mounts count as local disks: ext4 from //host/share
  // does not, and tmpfs, overlay and fuseblk do.
  const Want want[] = {
      {"/proc", "proc", "proc", false},
      {"/", "ext4", "/dev/vda", true},
      {"/mnt/my disk", "xfs", "/dev/sdb1", true},
      {"/net", "nfs4", "server:/export", false},
      {"/share", "ext4", "//host/share", false},
      {"/media/cd", "iso9660", "/dev/sr0", false},
      {"/home/u/remote", "fuse.sshfs", "u@host:", false},
      {"/ntfs", "fuseblk", "/dev/sdc1", true},
      {"/dev/shm", "tmpfs", "tmpfs2", true},  // the later mount, in the first one's place
      {"/var/lib/c/merged", "overlay", "overlay", true},
      {"/snap/core/1", "squashfs", "/dev/loop3", false},
  };
  ASSERT_EQ(std::size(want), m.size());
  for (size_t i = 0; i < m.size(); ++i) {
    SCOPED_TRACE(want[i].mountPoint);
    EXPECT_EQ(want[i].mountPoint, m[i].mountPoint);
    EXPECT_EQ(want[i].type, m[i].fsType);
    EXPECT_EQ(want[i].source, m[i].source);
    EXPECT_EQ(want[i].examined, m[i].examined);
    // Parsing alone leaves the size fields at zero.
    EXPECT_EQ(0u, m[i].totalBytes);
  }
  // The device comes from the major:minor field, here "8:17". Slot 8 carries 0:45 from the later
  // /dev/shm mount, not the 0:43 of the one it replaced.
  EXPECT_EQ(makedev(8, 17), m[2].device);
  EXPECT_EQ(makedev(0, 45), m[8].device);
}

// The result is an index into the table, or -1. "/data/logsx" resolves to 1 because "logsx" is not
// the whole component "logs". "/database/x" falls back to "/". The trailing slash on "/srv/" still
// matches both "/srv" and "/srv/x". Relative paths, empty paths and an empty table all give -1.
TEST(DiskTest, MountOfPathTakesLongestWholeComponentPrefix) {
  std::vector<plat::MountedFs> m(4);
  m[0].mountPoint = "/";
  m[1].mountPoint = "/data";
  m[2].mountPoint = "/data/logs";
  m[3].mountPoint = "/srv/";
  struct {
    const char* path;
    int mount;
  } const cases[] = {
      {"/data/logs/qen", 2}, {"/data/logs", 2},  {"/data/logsx", 1}, {"/database/x", 0},
      {"/data", 1},          {"/srv/x", 3},      {"/srv", 3},        {"/", 0},
      {"relative/x", -1},    {"", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(c.mount, plat::MountOfPath(m, c.path)) << c.path;
  EXPECT_EQ(-1, plat::MountOfPath({}, "/x"));
}

// This test reads the mounts of the machine it runs on, so it only checks properties that hold on
// any table.
TEST(DiskTest, RealMountTableHasTheRoot) {
  const std::vector<plat::MountedFs> m = plat::ListMounts();
  ASSERT_FALSE(m.empty());
  int roots = 0;
  for (const plat::MountedFs& fs : m) {
    SCOPED_TRACE(fs.mountPoint + " " + fs.fsType);
    if (fs.mountPoint == "/") ++roots;
    if (fs.fsType == "proc" || fs.fsType == "sysfs") {
      EXPECT_FALSE(fs.examined);
    }
    // Mounts that are not examined are expected to keep totalBytes at zero.
    if (!fs.examined) {
      EXPECT_EQ(0u, fs.totalBytes) << "no statvfs on a mount that is not looked at";
    }
    // The free-space check holds for 0 and 0 too, so it also covers the unexamined mounts.
    EXPECT_LE(fs.freeBytes, fs.totalBytes);
  }
  // Exactly one "/" entry is expected, consistent with a later mount over the same point replacing
  // the earlier one.
  EXPECT_EQ(1, roots);
  const int root = plat::MountOfPath(m, "/");
  ASSERT_GE(root, 0);
  EXPECT_EQ("/", m[static_cast<size_t>(root)].mountPoint);
}

}  // namespace
