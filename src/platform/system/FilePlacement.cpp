#include "platform/system/FilePlacement.h"

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glib.h>

namespace quillmar {

namespace {

Failure lastError() { return Failure { g_strerror(errno) }; }

} // namespace

bool itemExists(const std::filesystem::path& path)
{
    struct stat status;
    return ::lstat(path.c_str(), &status) == 0;
}

Result<void> replaceItem(const std::filesystem::path& existing, const std::filesystem::path& replacement)
{
    // A private file stays private when a download replaces it. Only the permission bits carry
    // over (never set-user-ID and the like), and only from a regular file: a link's own mode
    // means nothing.
    struct stat status;
    if (::lstat(existing.c_str(), &status) == 0 && S_ISREG(status.st_mode))
        ::chmod(replacement.c_str(), status.st_mode & 0777);
    if (::rename(replacement.c_str(), existing.c_str()) != 0)
        return lastError();
    return {};
}

Result<void> moveItem(const std::filesystem::path& from, const std::filesystem::path& to)
{
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return {};
    if (errno != EINVAL && errno != ENOSYS)
        return lastError();
    // A file system without no-replace renames: a hard link refuses an existing name as well.
    if (::link(from.c_str(), to.c_str()) != 0) {
        if (errno != EPERM && errno != ENOTSUP)
            return lastError();
        // Nor hard links (FAT, say): a last look, then a plain rename.
        if (itemExists(to)) {
            errno = EEXIST;
            return lastError();
        }
        if (::rename(from.c_str(), to.c_str()) != 0)
            return lastError();
        return {};
    }
    ::unlink(from.c_str());
    return {};
}

void removeFileQuietly(const std::filesystem::path& path)
{
    ::unlink(path.c_str());
}

} // namespace quillmar
