#include "shell/Shell.h"

#include "platform/Workspace.h"
#include "relay/Relay.h"

#include <system_error>

namespace quillmar {

void Shell::openRelayLog()
{
    auto workspace = m_services.workspace;
    if (!workspace)
        return;
    auto log = Relay::logPath();
    std::error_code error;
    if (std::filesystem::exists(log, error))
        workspace->openFile(log);
    else // Before the first launch there is no log yet: show where it will be.
        workspace->revealInFileManager(log.parent_path());
}

} // namespace quillmar
