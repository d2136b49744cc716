#pragma once

// Putting a finished file in its place. Both moves stay inside one folder, so each is a single
// rename: the place holds either the old item or the new file, never a half-written one.
// Failures come back as the system's description of them.

#include "platform/async/Result.h"

#include <filesystem>

namespace quillmar {

// Whether anything is at `path`: a file, a folder, or a symbolic link (even one whose target
// is missing). A link is not followed.
bool itemExists(const std::filesystem::path& path);

// Replaces the item at `existing` with `replacement` in one step. A replaced regular file's
// permissions carry over to the new one. On failure `existing` is left as it was.
Result<void> replaceItem(const std::filesystem::path& existing, const std::filesystem::path& replacement);

// Moves `from` to `to`; fails, touching nothing, when something is already at `to`.
Result<void> moveItem(const std::filesystem::path& from, const std::filesystem::path& to);

// Deletes a file; whether that worked is of no interest to the caller.
void removeFileQuietly(const std::filesystem::path& path);

} // namespace quillmar
