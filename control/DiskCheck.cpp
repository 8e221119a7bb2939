#include "control/DiskCheck.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "config/Config.h"
#include "control/LMThread.h"
#include "foundation/Common.h"
#include "platform/Disk.h"

namespace {

constexpr int64_t kMinDriveMb = 6000;  // smaller drives are never looked at
constexpr int kEventTag = 155492;
constexpr int kWarningTag = 155493;

// The mount point as it goes into a log line: control bytes as mountinfo writes them (\ooo),
// so that a strange mount point cannot break the line.
std::string DriveName(const std::string& mountPoint) {
  std::string out;
  for (const char ch : mountPoint) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) {
      out += '\\';
      out += static_cast<char>('0' + (c >> 6));
      out += static_cast<char>('0' + ((c >> 3) & 7));
      out += static_cast<char>('0' + (c & 7));
    } else {
      out += ch;
    }
  }
  return out;
}

// The folder of a path, with its trailing '/' ("" when it has none).
std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// The folder as the mount table spells it: symbolic links resolved, no trailing '/'.
std::string CanonicalFolder(const std::string& folder) {
  std::string p = folder.empty() ? std::string(".") : folder;
  if (char* real = ::realpath(p.c_str(), nullptr)) {
    p = real;
    std::free(real);
  }
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

void LogDisk(const char* keyword, const std::string& drive, int64_t freeMb, int64_t percent,
             int tag) {
  StringEx line(keyword);
  line += ",low free disc space detected on drive ";
  line += std::string_view(drive);
  line += ": ";
  line += Int64ToStringEx(freeMb);
  line += " MB (";
  line += Int64ToStringEx(percent);
  line += "%)";
  LMThread::LogObj(1, line, tag);
}

void CapLogLevel(int cap) {
  Config& cfg = Cfg();
  if (cfg.loglevel > cap) cfg.loglevel = cap;
}

}  // namespace

DiskCheck::DiskCheck(MountsSource mounts) : mounts_(std::move(mounts)) {}

void DiskCheck::Run(int pass) {
  try {
    const std::string logPath(Common::GetLogFilePath().View());
    if (logPath.empty()) return;  // no log file opened yet
    Config& cfg = Cfg();
    const std::string folder = FolderOf(logPath);

    const std::vector<plat::MountedFs> mounts = mounts_ ? mounts_() : plat::ListMounts();
    const int logMount = plat::MountOfPath(mounts, CanonicalFolder(folder));
    bool logDriveLow = false;
    std::vector<uint64_t> seen;  // devices already looked at

    for (const plat::MountedFs& drive : mounts) {
      // Network, optical, removable and pseudo file systems are not local disks.
      if (!drive.examined) continue;
      bool repeated = false;
      for (const uint64_t d : seen) repeated = repeated || d == drive.device;
      if (repeated) continue;
      seen.push_back(drive.device);

      // Sizes beyond INT64_MAX bytes do not exist; the clamp only keeps the arithmetic
      // signed as the thresholds are.
      const int64_t sizeMb =
          static_cast<int64_t>(std::min<uint64_t>(drive.totalBytes, INT64_MAX) / 1024 / 1024);
      if (sizeMb < kMinDriveMb) continue;
      const int64_t freeMb =
          static_cast<int64_t>(std::min<uint64_t>(drive.freeBytes, INT64_MAX) / 1024 / 1024);
      if (freeMb < 0) continue;
      if (3 * freeMb > static_cast<int64_t>(cfg.minfreediskspace)) continue;
      const int64_t percent = freeMb * 100 / sizeMb;
      if (percent < 0 || percent > 100) continue;
      if (2 * percent > static_cast<int64_t>(cfg.minfreediskspacepercent)) continue;

      const std::string name = DriveName(drive.mountPoint);
      if (cfg.loglevel >= 2) LogDisk("EVENT", name, freeMb, percent, kEventTag);
      if (logMount >= 0 && drive.device == mounts[static_cast<size_t>(logMount)].device) {
        if (pass == 0) CapLogLevel(5);
        logDriveLow = true;
      }
      // Stays set for the rest of the walk: every low drive after the log drive warns too.
      if (logDriveLow && cfg.loglevel >= 2)
        LogDisk("WARNING", name, freeMb, percent, kWarningTag);
    }
    if (!logDriveLow) return;
    if (pass >= 2) {
      cfg.loglevel = 1;
      return;
    }

    const StringEx pattern(ForwarderIndex.load() > 0 ? "qenfwd*_qen_log.dat"
                                                      : "qen_*_qen_log.dat");
    const StringEx keep{std::string_view(logPath)};
    const StringEx folderText{std::string_view(folder)};
    if (pass == 0) {
      CapLogLevel(5);
      Common::DeleteOldFiles(1, 0, keep, pattern, folderText);
    } else {
      CapLogLevel(3);
      // The log thread closes the file before its next write and then starts a new one.
      Common::RequestLogFileClose();
      Common::DeleteOldFiles(0, 0, keep, pattern, folderText);
    }
    Run(pass + 1);
  } catch (const std::exception& e) {
    if (Cfg().loglevel >= 1)
      Common::LogCatch(155491, LastOp.load(std::memory_order_relaxed), e.what(), "Main", 2699,
                       LMThread::ObjInfo(9999));
  } catch (...) {
    if (Cfg().loglevel >= 1)
      Common::LogExternCatch(155491, LastOp.load(std::memory_order_relaxed),
                             LMThread::ObjInfo(9998));
  }
}
