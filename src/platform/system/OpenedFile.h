#pragma once

// A file opened for reading and checked to be a regular file, with its size at opening.
// The descriptor is kept, so what is later read is the file that passed the checks, even
// when its name has been replaced meanwhile.

#include "platform/async/Result.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace quillmar {

class OpenedFile {
public:
    // The opened file, or the reason it cannot be used, as a sentence for the user.
    static Result<std::shared_ptr<OpenedFile>> open(const std::filesystem::path& path);

    ~OpenedFile();
    OpenedFile(const OpenedFile&) = delete;
    OpenedFile& operator=(const OpenedFile&) = delete;

    int descriptor() const { return m_descriptor; }
    std::uint64_t size() const { return m_size; }

private:
    OpenedFile(int descriptor, std::uint64_t size) : m_descriptor(descriptor), m_size(size) { }

    int m_descriptor;
    std::uint64_t m_size;
};

} // namespace quillmar
