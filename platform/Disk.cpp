/*
 * Turns /proc/self/mountinfo into a list of mounted file systems and decides which of them are
 * local disks worth checking for space. Parse splits the text into lines and ParseLine into
 * fields, decoding escapes and classifying each mount by type and source alone, while keeping the
 * device numbers in a vector at the same index as the mounts. ListMounts then goes over only the
 * mounts still marked examined: it drops removable devices and mount points that are not folders,
 * and fills in the sizes with statvfs. MountOfPath picks the mount that holds a path by its
 * longest whole-component prefix.
 */
#include "platform/Disk.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <utility>

namespace plat {

namespace {

// Kernel-internal and virtual file systems: nothing of the machine's disk space lives there.
constexpr std::array<std::string_view, 27> kPseudoTypes = {
    "proc",       "sysfs",    "cgroup",   "cgroup2",   "devpts",    "devtmpfs",    "securityfs",
    "debugfs",    "tracefs",  "pstore",   "bpf",       "mqueue",    "hugetlbfs",   "configfs",
    "fusectl",    "binfmt_misc", "autofs", "efivarfs", "rpc_pipefs", "nsfs",       "selinuxfs",
    "nfsd",       "sockfs",   "pipefs",   "squashfs",  "erofs",     "cramfs"};

// Any of these types is rejected whatever its source says.
constexpr std::array<std::string_view, 17> kNetworkTypes = {
    "nfs",  "nfs4",   "cifs",   "smb3",      "smbfs",  "ncpfs", "afs",   "coda",  "ceph",
    "9p",   "lustre", "gpfs",   "glusterfs", "davfs",  "sshfs", "afpfs", "beegfs"};

constexpr std::array<std::string_view, 2> kOpticalTypes = {"iso9660", "udf"};

template <size_t N>
bool In(const std::array<std::string_view, N>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// mountinfo writes space, tab, newline and backslash as \ooo.
std::string Decode(std::string_view s) {
  // A backslash counts as an escape only when three octal digits follow it; otherwise it is copied
  // as is.
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      const char a = s[i + 1], b = s[i + 2], c = s[i + 3];
      // The first digit is limited to 0-3 so the value fits a byte, e.g. "\040" gives 4*8 = 32, a
      // space, turning "/mnt/my\040disk" into "/mnt/my disk".
      if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
        out += static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0'));
        i += 3;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// Splits on every single space, so two spaces in a row give an empty field and an empty line gives
// one empty field. The "<=" adds the field after the last space, so "a b" gives "a" and "b".
std::vector<std::string_view> SplitSpaces(std::string_view line) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (pos <= line.size()) {
    size_t end = line.find(' ', pos);
    if (end == std::string_view::npos) end = line.size();
    out.push_back(line.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

// One mountinfo line; false when it is not well formed.
bool ParseLine(std::string_view line, MountedFs& fs, unsigned& major, unsigned& minor) {
  const std::vector<std::string_view> f = SplitSpaces(line);
  // id parent major:minor root mountpoint options [optional...] - type source superoptions
  if (f.size() < 10) return false;
  // The optional fields start at index 6 and run up to the "-"; type and source are the two fields
  // after it, so both must exist.
  size_t sep = 6;
  while (sep < f.size() && f[sep] != "-") ++sep;
  if (sep + 2 >= f.size()) return false;
  const std::string devText(f[2]);
  // f[2] looks like "8:1"; both numbers must parse or the line is skipped.
  if (std::sscanf(devText.c_str(), "%u:%u", &major, &minor) != 2) return false;
  fs.mountPoint = Decode(f[4]);
  fs.fsType = Decode(f[sep + 1]);
  fs.source = Decode(f[sep + 2]);
  fs.device = makedev(major, minor);
  // This is the first guess from type and source only; ListMounts may still clear it.
  fs.examined = IsLocalDiskType(fs.fsType, fs.source);
  return !fs.mountPoint.empty();
}

// The lines of mountinfo, each distinct mount point once (see ListMounts); the device numbers
// go along for the removable test.
struct Parsed {
  // devices[i] belongs to mounts[i]; Parse keeps the two vectors the same length.
  std::vector<MountedFs> mounts;
  std::vector<std::pair<unsigned, unsigned>> devices;
};

Parsed Parse(std::string_view text) {
  Parsed p;
  size_t pos = 0;
  // Blank or short lines fail ParseLine, which needs at least 10 fields, and are skipped.
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    MountedFs fs;
    unsigned major = 0, minor = 0;
    if (!ParseLine(line, fs, major, minor)) continue;
    // The search is linear for each line, so the cost grows with the square of the mount count.
    auto same = std::find_if(p.mounts.begin(), p.mounts.end(),
                             [&fs](const MountedFs& m) { return m.mountPoint == fs.mountPoint; });
    if (same != p.mounts.end()) {
      // Mounted over: the later mount is the one in use; the place in the order stays.
      p.devices[static_cast<size_t>(same - p.mounts.begin())] = {major, minor};
      *same = std::move(fs);
    } else {
      p.mounts.push_back(std::move(fs));
      p.devices.emplace_back(major, minor);
    }
  }
  return p;
}

bool ReadSmallFile(const std::string& path, std::string& out) {
  // Reads up to the end of the stream instead of trusting a file size, so it also works for files
  // under /proc and /sys.
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return true;
}

}  // namespace

bool IsLocalDiskType(std::string_view fsType, std::string_view source) {
  if (fsType.empty()) return false;
  if (In(kPseudoTypes, fsType) || In(kNetworkTypes, fsType) || In(kOpticalTypes, fsType))
    return false;
  // FUSE: only the block-device kind (ntfs-3g and the like) is a local disk.
  if (fsType == "fuse" || fsType.substr(0, 5) == "fuse.") return false;
  // "server:/export", "//server/share": a network source whatever the type says.
  if (source.substr(0, 2) == "//") return false;
  if (source.find(":/") != std::string_view::npos) return false;
  return true;
}

bool IsRemovableDevice(unsigned major, unsigned minor) {
  // Major 0 has no entry under /sys/dev/block, so it is never treated as removable.
  if (major == 0) return false;  // anonymous devices (tmpfs, overlay, btrfs, ...)
  // For 8:1 this gives "/sys/dev/block/8:1/".
  const std::string dir =
      "/sys/dev/block/" + std::to_string(major) + ":" + std::to_string(minor) + "/";
  struct stat st {};
  // A partition's flag sits on its disk, the folder above it.
  const bool partition = ::stat((dir + "partition").c_str(), &st) == 0;
  std::string text;
  if (!ReadSmallFile(dir + (partition ? "../removable" : "removable"), text)) return false;
  // Any read failure, or a file whose first character is not '1', counts as not removable.
  return !text.empty() && text[0] == '1';
}

// Makes no stat, statvfs or sysfs calls, so totalBytes and freeBytes stay 0.
std::vector<MountedFs> ParseMountInfo(std::string_view text) { return Parse(text).mounts; }

std::vector<MountedFs> ListMounts() {
  std::string text;
  if (!ReadSmallFile("/proc/self/mountinfo", text)) return {};
  Parsed p = Parse(text);
  for (size_t i = 0; i < p.mounts.size(); ++i) {
    MountedFs& fs = p.mounts[i];
    // Network and pseudo mounts are never stat'ed here, so a server that does not answer cannot
    // block this loop.
    if (!fs.examined) continue;
    if (IsRemovableDevice(p.devices[i].first, p.devices[i].second)) {
      fs.examined = false;
      continue;
    }
    struct stat st {};
    if (::stat(fs.mountPoint.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      fs.examined = false;
      continue;
    }
    struct statvfs vfs {};
    // If statvfs fails the mount stays examined, with both sizes left at 0.
    if (::statvfs(fs.mountPoint.c_str(), &vfs) == 0) {
      // For example 1000 blocks of 4096 bytes give 4,096,000 bytes; widening to 64 bits before the
      // multiply keeps large disks from overflowing.
      fs.totalBytes = static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize;
      fs.freeBytes = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    }
  }
  return std::move(p.mounts);
}

// Trailing slashes of a mount point are stripped, except for "/" itself. The root mount holds
// every path that starts with '/'. With mounts "/" and "/data", the path "/data/x" is held by both
// and the longer "/data" wins. For "/database" only "/" holds, because the character after "/data"
// is 'b', not '/'. When two mount points have the same length, the earlier one is kept, because
// the test is strictly longer.
int MountOfPath(const std::vector<MountedFs>& mounts, std::string_view path) {
  int best = -1;
  size_t bestLength = 0;
  for (size_t i = 0; i < mounts.size(); ++i) {
    std::string_view m = mounts[i].mountPoint;
    while (m.size() > 1 && m.back() == '/') m.remove_suffix(1);
    bool holds;
    if (m == "/") {
      holds = !path.empty() && path[0] == '/';
    } else {
      holds = path.substr(0, m.size()) == m && (path.size() == m.size() || path[m.size()] == '/');
    }
    if (holds && (best < 0 || m.size() > bestLength)) {
      best = static_cast<int>(i);
      bestLength = m.size();
    }
  }
  return best;
}

}  // namespace plat
