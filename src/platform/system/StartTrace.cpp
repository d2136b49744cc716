#include "platform/system/StartTrace.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

namespace quillmar::StartTrace {

namespace {

int traceFile()
{
    // Opened on the first mark; -1 when tracing is off or the file cannot be written.
    static const int file = [] {
        const char* path = std::getenv("QUILLMAR_START_TRACE");
        return path && *path ? ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600) : -1;
    }();
    return file;
}

} // namespace

bool enabled() { return traceFile() >= 0; }

void mark(const char* step)
{
    int file = traceFile();
    if (file < 0)
        return;
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The bytes the process has allocated and not freed, to see which step the memory goes to.
    struct mallinfo2 heap = mallinfo2();
    char line[160];
    int length = std::snprintf(line, sizeof line, "%lld.%06ld %d %zu %s\n", static_cast<long long>(now.tv_sec),
        now.tv_nsec / 1000, static_cast<int>(getpid()), (heap.uordblks + heap.hblkhd) / 1024, step);
    // One write per line: with O_APPEND the lines of several processes do not interleave.
    if (length > 0)
        [[maybe_unused]] auto written = ::write(file, line, static_cast<std::size_t>(std::min<int>(length, sizeof line - 1)));
}

} // namespace quillmar::StartTrace
