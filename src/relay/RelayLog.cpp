// The relay's log file: its place, the preparation before each launch, and its last lines.

#include "relay/Relay.h"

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

std::string separatorLine()
{
    std::time_t now = std::time(nullptr);
    std::tm utc {};
    gmtime_r(&now, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return std::string("--- Quillmar app started the relay ") + stamp + "\n";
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
    gchar* contents = nullptr;
    gsize length = 0;
    if (!g_file_get_contents(logPath().c_str(), &contents, &length, nullptr))
        return {};
    std::string text(contents, length);
    g_free(contents);
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr))
        return {};

    std::vector<std::string_view> lines;
    std::string_view rest = text;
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
