/*
 * Finds the resources folder from the running executable's path and reads the build information in
 * it. A missing folder gives nullopt, which the reader accepts and answers with empty fields.
 */
#include "platform/system/Resources.h"

#include <fstream>
#include <system_error>

#include <nlohmann/json.hpp>

namespace quillmar {

std::filesystem::path resourcesFolderForExecutable(const std::filesystem::path& executable)
{
    // Drops the file name and its folder: /opt/q/bin/app gives /opt/q/share/quillmar.
    return executable.parent_path().parent_path() / "share" / "quillmar";
}

std::optional<std::filesystem::path> resourcesFolder()
{
    std::error_code error;
    auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error)
        return std::nullopt;
    auto folder = resourcesFolderForExecutable(executable);
    if (!std::filesystem::is_directory(folder, error))
        return std::nullopt;
    return folder;
}

BuildInfo readBuildInfo(const std::optional<std::filesystem::path>& resources)
{
    BuildInfo info;
    if (!resources)
        return info;
    std::ifstream file(*resources / "info.json");
    // Without exceptions a parse error yields a discarded value, which is not an object; a file
    // that could not be opened ends the same way.
    auto json = nlohmann::json::parse(file, nullptr, /*allow_exceptions=*/false);
    if (!json.is_object())
        return info;
    // An entry of another type counts as absent, so a numeric version becomes an empty string.
    auto stringEntry = [&](const char* key) -> std::optional<std::string> {
        auto entry = json.find(key);
        if (entry == json.end() || !entry->is_string())
            return std::nullopt;
        return entry->get<std::string>();
    };
    info.version = stringEntry("version").value_or("");
    // An empty entry in the generated file means the build set none.
    if (auto feed = stringEntry("updateFeed"); feed && !feed->empty())
        info.updateFeed = feed;
    info.updatePublicKey = stringEntry("updatePublicKey");
    return info;
}

} // namespace quillmar
