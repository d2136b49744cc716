#pragma once

// Handing files and addresses to the desktop: the user's default applications and the file
// manager. The real one (GioWorkspace) goes through GIO and D-Bus; tests record calls.

#include <filesystem>
#include <string>

namespace quillmar {

class Workspace {
public:
    virtual ~Workspace() = default;
    // Opens a file in the user's default application for its type.
    virtual void openFile(const std::filesystem::path& file) = 0;
    // Shows a file or folder selected in the file manager.
    virtual void revealInFileManager(const std::filesystem::path& item) = 0;
    // Opens an address (http, https, mailto, ...) in the application the desktop assigns to it.
    virtual void openUri(const std::string& uri) = 0;
};

} // namespace quillmar
