// The swap itself: the staged build is renamed over the executable, so the
// path always holds either the old or the new build; a backup copy lets a
// swap whose services do not come up again be rolled back.
#include <unistd.h>

#include <cerrno>

#include "core/files.hpp"
#include "version/update.hpp"

namespace halvern {

Result<bool> applyStagedUpdate(const std::string& executable, const std::string& staged,
                               const std::vector<std::string>& stoppedUnits) {
  std::string dir = parentDirectory(executable);
  auto backup = createUniqueFile(dir, kUpdateBackupPrefix);
  if (!backup) {
    return joinErrors({wrapError("create update backup", backup.error()), restartUpdateServices(stoppedUnits)});
  }
  std::string backupPath = backup->path;
  struct RemoveBackup {
    std::string path;
    ~RemoveBackup() { ::unlink(path.c_str()); }
  } removeBackup{backupPath};
  if (::close(backup->fd) != 0) {
    Error closeErr = pathError("close", backupPath, errno);
    return joinErrors({wrapError("create update backup", closeErr), restartUpdateServices(stoppedUnits)});
  }

  auto info = fileStatus(executable);
  if (!info) {
    return joinErrors(
        {wrapError("inspect executable before replacement", info.error()), restartUpdateServices(stoppedUnits)});
  }
  if (auto err = copyFile(executable, backupPath, info->mode & 0777)) {
    return joinErrors({wrapError("back up current executable", err), restartUpdateServices(stoppedUnits)});
  }
  if (auto err = renameFile(staged, executable)) {
    return joinErrors({wrapError("replace current executable", err), restartUpdateServices(stoppedUnits)});
  }
  if (auto startErr = restartUpdateServices(stoppedUnits)) {
    // The new build does not come up: put the old one back and start that.
    Error rollbackErr = renameFile(backupPath, executable);
    Error secondStart = restartUpdateServices(stoppedUnits);
    return joinErrors({wrapError("restart Halvern services", startErr), rollbackErr, secondStart});
  }
  return false;
}

}  // namespace halvern
