#include "app/CommandLine.h"
#include "app/RenderingSetup.h"
#include "platform/net/SessionBus.h"
#include "platform/system/StartTrace.h"
#include "platform/system/TerminalSignals.h"

#include <malloc.h>

int main(int argc, char** argv)
{
    quillmar::StartTrace::mark("main");
    // Blocks of 256 KiB and more get mappings of their own, given back when freed. With
    // glibc's sliding threshold, the GL driver's large start-up buffers went into the heap, and
    // the menus' widgets, made after the first frame, kept its freed pages from going back
    // (about 14 MiB more resident on GL; no change in the drawing's processor time).
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    // Before any thread starts, so that every thread keeps the terminal's signals blocked.
    quillmar::TerminalSignals::blockBeforeThreads();
    // Before GTK, GIO or WebKitGTK look at the session bus, and before any thread starts.
    quillmar::SessionBus::settleEnvironment();
    // Before GTK: its renderer is chosen from the environment.
    quillmar::RenderingSetup::chooseBeforeToolkit();
    quillmar::StartTrace::mark("renderer chosen");
    return quillmar::runQuillmar(argc, argv);
}
