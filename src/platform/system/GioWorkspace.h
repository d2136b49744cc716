#pragma once

#include "platform/ports/Workspace.h"

namespace quillmar {

// The desktop's default applications through GIO; the file manager through its D-Bus service
// (org.freedesktop.FileManager1), falling back to opening the folder itself.
class GioWorkspace final : public Workspace {
public:
    void openFile(const std::filesystem::path& file) override;
    void revealInFileManager(const std::filesystem::path& item) override;
    void openUri(const std::string& uri) override;
};

} // namespace quillmar
