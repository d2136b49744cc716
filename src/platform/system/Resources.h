#pragma once

// Where the application's resources live: ../share/quillmar next to the real path of the
// running executable. Not overridable: a test that needs other resources copies the binary.

#include <filesystem>
#include <optional>
#include <string>

namespace quillmar {

// The resources folder, or nothing when it does not exist.
std::optional<std::filesystem::path> resourcesFolder();

// The resources folder that belongs to an executable at the given real path.
std::filesystem::path resourcesFolderForExecutable(const std::filesystem::path& executable);

// Build-time information entries kept in the resources folder's info.json.
struct BuildInfo {
    std::string version;
    std::optional<std::string> updateFeed;
    std::optional<std::string> updatePublicKey;
};
BuildInfo readBuildInfo(const std::optional<std::filesystem::path>& resources);

} // namespace quillmar
