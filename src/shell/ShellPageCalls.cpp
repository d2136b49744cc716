// Calls into the page: the page's window.__quillmar.run and showHelp, and the two commands
// the application carries out itself.

#include "shell/Shell.h"

#include "platform/ports/PageView.h"
#include "shell/PageCallScript.h"

namespace quillmar {

void Shell::run(const Cmd& cmd)
{
    if (cmd.native) {
        if (cmd.id == "app.checkUpdates")
            checkForUpdates();
        else if (cmd.id == "printer.relayLog")
            openRelayLog();
        return;
    }
    if (auto script = PageCallScript::run(cmd.id))
        evaluate(*script);
}

void Shell::showHelp(const std::string& title)
{
    auto script = PageCallScript::showHelp(title);
    if (!script)
        return;
    if (m_services.activateApplication)
        m_services.activateApplication();
    evaluate(*script);
}

void Shell::evaluate(const std::string& script)
{
    if (auto view = m_pageView.lock())
        view->evaluateJavaScript(PageCallScript::asStatement(script));
}

} // namespace quillmar
