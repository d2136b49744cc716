#include "shell/Shell.h"

#include "platform/ports/Workspace.h"
#include "relay/Relay.h"

#include <system_error>

#include <glib.h>

namespace quillmar {

void Shell::openRelayLog()
{
    auto workspace = m_services.workspace;
    if (!workspace)
        return;
    auto log = Relay::logPath();
    std::error_code error;
    if (std::filesystem::exists(log, error)) {
        workspace->openFile(log);
        return;
    }
    // Before the first launch there is no log yet: show where it will be, made first as the
    // launch would make it. A file manager asked to show a missing path shows an error or
    // nothing, so a folder that cannot be made is not shown at all.
    auto folder = log.parent_path();
    if (g_mkdir_with_parents(folder.c_str(), 0777) == 0 && std::filesystem::is_directory(folder, error))
        workspace->revealInFileManager(folder);
}

} // namespace quillmar
