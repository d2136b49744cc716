#include "app/CommandLine.h"
#include "app/RenderingSetup.h"
#include "platform/net/SessionBus.h"
#include "platform/system/StartTrace.h"
#include "platform/system/TerminalSignals.h"

int main(int argc, char** argv)
{
    quillmar::StartTrace::mark("main");
    // Before any thread starts, so that every thread keeps the terminal's signals blocked.
    quillmar::TerminalSignals::blockBeforeThreads();
    // Before GTK, GIO or WebKitGTK look at the session bus, and before any thread starts.
    quillmar::SessionBus::settleEnvironment();
    // Before GTK: its renderer is chosen from the environment.
    quillmar::RenderingSetup::chooseBeforeToolkit();
    quillmar::StartTrace::mark("renderer chosen");
    return quillmar::runQuillmar(argc, argv);
}
