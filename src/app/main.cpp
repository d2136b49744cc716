#include "app/AppDelegate.h"
#include "platform/SessionBus.h"

int main(int argc, char** argv)
{
    // Before GTK, GIO or WebKitGTK look at the session bus, and before any thread starts.
    quillmar::SessionBus::settleEnvironment();
    return quillmar::runQuillmar(argc, argv);
}
