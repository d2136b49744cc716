/*
 * Opens a path once and runs each check on the descriptor, not on the name. A refusal after the
 * open closes the descriptor; on success it passes to the OpenedFile, whose destructor closes it.
 */
#include "platform/system/OpenedFile.h"

#include <cerrno>

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillmar {

Result<std::shared_ptr<OpenedFile>> OpenedFile::open(const std::filesystem::path& path)
{
    // Non-blocking, so that a named pipe without a writer is refused instead of waiting forever.
    int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (descriptor < 0)
        return Failure { std::string("It cannot be read: ") + g_strerror(errno) + "." };
    struct stat status {};
    if (fstat(descriptor, &status) != 0) {
        // Built before the close, which may change errno.
        std::string reason = std::string("It cannot be read: ") + g_strerror(errno) + ".";
        ::close(descriptor);
        return Failure { std::move(reason) };
    }
    if (!S_ISREG(status.st_mode)) {
        ::close(descriptor);
        return Failure { S_ISDIR(status.st_mode) ? "It is a folder, not a file." : "It is not a regular file." };
    }
    // Clears only the non-blocking bit and keeps the other status flags, so that later reads
    // behave as usual.
    int flags = fcntl(descriptor, F_GETFL);
    if (flags >= 0)
        fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK);
    return std::shared_ptr<OpenedFile>(new OpenedFile(descriptor, static_cast<std::uint64_t>(status.st_size)));
}

OpenedFile::~OpenedFile()
{
    ::close(m_descriptor);
}

} // namespace quillmar
