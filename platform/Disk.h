// Mounted file systems of this process's mount namespace, with their size and free space: the
// "drives" of the disk-space check. Public to the control plane.
//
// Which mounts count as local disks (examined): everything but
// - pseudo file systems (proc, sysfs, cgroup, devpts, devtmpfs, debugfs, ...) and read-only
//   images that are always full (squashfs, erofs, cramfs);
// - network file systems (nfs, cifs/smb3, ceph, 9p, ...), any source written "host:/path"
//   or "//host/share", and FUSE file systems other than fuseblk (mostly remote, and a
//   statvfs on them can hang when their daemon does);
// - optical media (iso9660, udf);
// - removable block devices (sysfs "removable" of the disk is 1, where it can be read);
// - mount points that are not folders (bind-mounted files).
// RAM disks (tmpfs, ramfs) and overlay roots are examined. Sizes are read (statvfs) only for
// examined mounts, so a dead network server never blocks the caller.
//
// Threads: every function may be called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace plat {

struct MountedFs {
  std::string mountPoint;  // decoded (mountinfo's \ooo escapes resolved)
  std::string fsType;      // e.g. "ext4", "nfs4", "fuse.sshfs"
  std::string source;      // e.g. "/dev/sda1", "server:/export", "tmpfs"
  uint64_t device = 0;     // the file system's device number (major:minor of mountinfo)
  uint64_t totalBytes = 0;  // f_blocks * f_frsize; 0 when unknown or not examined
  uint64_t freeBytes = 0;   // f_bavail * f_frsize (space an unprivileged writer may use)
  bool examined = false;    // a local disk that the disk-space check looks at
};

// Every distinct mount point once, in /proc/self/mountinfo order; a later mount over the same
// point supplies the fields (it is the one in use). Empty when mountinfo cannot be read.
std::vector<MountedFs> ListMounts();

// ListMounts without any system call beyond the text: decodes the lines and classifies by
// file-system type and source only (no removable, folder or size test; sizes stay 0).
std::vector<MountedFs> ParseMountInfo(std::string_view text);

// Whether a file system of this type and source may be a local disk (not pseudo, network,
// optical, image or FUSE other than fuseblk).
bool IsLocalDiskType(std::string_view fsType, std::string_view source);

// Whether the block device major:minor (a partition: its disk) is marked removable in sysfs.
// False when that cannot be determined.
bool IsRemovableDevice(unsigned major, unsigned minor);

// Index in `mounts` of the mount that holds the absolute path `path`: the longest mount point
// that equals the path or is a folder above it (whole path components: "/data" holds
// "/data/x", not "/database"). -1 when none does.
int MountOfPath(const std::vector<MountedFs>& mounts, std::string_view path);

}  // namespace plat
