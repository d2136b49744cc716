#pragma once

// The check of a fuzz target: a broken property stops the run at once, with the input saved
// by libFuzzer as the crash artifact.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#define FUZZ_CHECK(condition, ...)                                                      \
    do {                                                                                \
        if (!(condition)) {                                                             \
            std::fprintf(stderr, "%s:%d: property broken: %s\n", __FILE__, __LINE__, #condition); \
            std::fprintf(stderr, "" __VA_ARGS__);                                       \
            std::fputc('\n', stderr);                                                   \
            std::abort();                                                               \
        }                                                                               \
    } while (false)

namespace quillmar::fuzz {

// The input up to the first line feed, and the rest after it.
inline std::pair<std::string_view, std::string_view> firstLineAndRest(const unsigned char* data, std::size_t size)
{
    std::string_view all(reinterpret_cast<const char*>(data), size);
    auto lineEnd = all.find('\n');
    if (lineEnd == std::string_view::npos)
        return { all, {} };
    return { all.substr(0, lineEnd), all.substr(lineEnd + 1) };
}

} // namespace quillmar::fuzz
