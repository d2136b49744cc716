// The relay's log file: its place, the preparation before each launch, and its last lines.

#include "relay/Relay.h"

#include <algorithm>
#include <cerrno>
#include <ctime>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glib.h>

namespace quillmar {

namespace {

// Above this the log starts afresh (decimal, not 1 MiB).
constexpr off_t logSizeLimit = 1'000'000;
// How much of the log's end the tail is read from: all of a log below the size limit, and
// lines of any reasonable length in a larger one.
constexpr off_t tailWindow = 4 * 1024 * 1024;

std::string separatorLine()
{
    return "--- Quillmar app started the relay " + Relay::logTimestamp() + "\n";
}

bool writeAll(int fd, const std::string& text)
{
    std::size_t written = 0;
    while (written < text.size()) {
        ssize_t result = write(fd, text.data() + written, text.size() - written);
        if (result < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        written += static_cast<std::size_t>(result);
    }
    return true;
}

} // namespace

std::string Relay::logTimestamp()
{
    std::time_t now = std::time(nullptr);
    std::tm utc {};
    gmtime_r(&now, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return stamp;
}

bool Relay::writeToLog(const std::string& line)
{
    return m_logFd >= 0 && writeAll(m_logFd, line + "\n");
}

std::filesystem::path Relay::logPath()
{
    // GLib's home folder honours $HOME, as a desktop user would expect.
    return std::filesystem::path(g_get_home_dir()) / "Library" / "Logs" / "Quillmar" / "relay.log";
}

Relay::OpenedLog Relay::openLog()
{
    const std::filesystem::path path = logPath();
    if (g_mkdir_with_parents(path.parent_path().c_str(), 0777) != 0)
        return { -1, g_strerror(errno) };

    struct stat info {};
    bool tooLarge = stat(path.c_str(), &info) == 0 && info.st_size > logSizeLimit;

    // Positioned at the end rather than opened for appending: the relay inherits this very
    // descriptor and writes on from the separator.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (tooLarge ? O_TRUNC : 0), 0666);
    if (fd < 0)
        return { -1, g_strerror(errno) };
    if (lseek(fd, 0, SEEK_END) < 0 || !writeAll(fd, separatorLine())) {
        int error = errno;
        close(fd);
        return { -1, g_strerror(error) };
    }
    return { fd, {} };
}

std::string Relay::logTail(std::size_t count)
{
    int fd = open(logPath().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        return {};
    }
    // Only the end: a relay that ran for weeks may have left hundreds of megabytes.
    const off_t start = std::max<off_t>(0, info.st_size - tailWindow);
    std::string text(static_cast<std::size_t>(info.st_size - start), '\0');
    std::size_t filled = 0;
    while (filled < text.size()) {
        ssize_t result = pread(fd, text.data() + filled, text.size() - filled, start + static_cast<off_t>(filled));
        if (result < 0 && errno == EINTR)
            continue;
        if (result <= 0)
            break;
        filled += static_cast<std::size_t>(result);
    }
    text.resize(filled);
    close(fd);

    // Reading began inside a line (perhaps inside a character): that line is not shown.
    if (start > 0) {
        auto firstEnd = text.find('\n');
        text.erase(0, firstEnd == std::string::npos ? text.size() : firstEnd + 1);
    }
    // A NUL byte is a character like any other, but it would cut the text short wherever it
    // is shown; it becomes the replacement character.
    std::string cleaned;
    cleaned.reserve(text.size());
    for (char c : text) {
        if (c == '\0')
            cleaned += "\xef\xbf\xbd";
        else
            cleaned += c;
    }
    if (!g_utf8_validate(cleaned.data(), static_cast<gssize>(cleaned.size()), nullptr))
        return {};

    std::vector<std::string_view> lines;
    std::string_view rest = cleaned;
    while (!rest.empty()) {
        auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        if (!line.empty())
            lines.push_back(line);
        if (end == std::string_view::npos)
            break;
        rest.remove_prefix(end + 1);
    }

    std::string tail;
    std::size_t first = lines.size() > count ? lines.size() - count : 0;
    for (std::size_t index = first; index < lines.size(); ++index) {
        if (index > first)
            tail += '\n';
        tail += lines[index];
    }
    return tail;
}

} // namespace quillmar
