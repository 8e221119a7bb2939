// DiskCheck: the hourly look at the free space of the local disks, with the escalation that
// protects the disk holding the log file (log level capped, old log files deleted, the log
// file closed, in up to three passes). Internal to the control plane: the main thread owns
// one and runs it from its hourly duty.
//
// A "drive" is a mounted file system (platform/Disk.h): the mount point names it in the log
// lines, and the drive that holds the log file is the mount with the longest mount point
// above the log file's folder. A volume mounted at several places is looked at once, at its
// first mount point.
//
// Threads: main thread. It lowers loglevel and asks the log thread to close its file while
// other threads log.
#pragma once

#include <functional>
#include <vector>

#include "platform/Disk.h"

class DiskCheck {
 public:
  // The mounted file systems to walk.
  using MountsSource = std::function<std::vector<plat::MountedFs>()>;

  // mounts: empty for the machine's own (plat::ListMounts); tests give fake drives.
  explicit DiskCheck(MountsSource mounts = {});
  DiskCheck(const DiskCheck&) = delete;
  DiskCheck& operator=(const DiskCheck&) = delete;

  // One check: pass 0 from the hourly duty; while the log drive stays low it goes on with
  // pass 1 and 2. Nothing without a log file. Never throws (an exception is logged).
  void Run(int pass);

 private:
  const MountsSource mounts_;
};
