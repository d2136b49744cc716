#include "app/CommandLine.h"

#include "app/AppDelegate.h"
#include "app/AppIdentity.h"

#include <cstdio>

#include <gtk/gtk.h>

namespace quillmar {

namespace {

constexpr const char* applicationVersion = QUILLMAR_VERSION;

const GOptionEntry commandLineOptions[] = {
    { "version", 'v', G_OPTION_FLAG_NONE, G_OPTION_ARG_NONE, nullptr, "Print the version and exit", nullptr },
    { nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr },
};

void setUpCommandLine(GApplication* application)
{
    g_application_add_main_option_entries(application, commandLineOptions);
    g_application_set_option_context_parameter_string(application, "[FILE\u2026]");
    g_application_set_option_context_summary(application,
        "Control panel for your 3D printer. G-code files given as arguments are uploaded into the\n"
        "printer relay's file store once it runs; with Quillmar already running, they go to that one.");
    g_signal_connect(application, "handle-local-options", G_CALLBACK(+[](GApplication*, GVariantDict* options, gpointer) -> int {
        if (g_variant_dict_contains(options, "version")) {
            std::printf("%s %s\n", applicationName, applicationVersion);
            return 0;
        }
        return -1; // carry on: register, then activate or open
    }), nullptr);
}

} // namespace

int runQuillmar(int argc, char** argv)
{
    // A menu dump is a run of its own: as the single instance it would hand over to a Quillmar
    // already running in the session and end without writing anything.
    const char* dumpPath = g_getenv("QUILLMAR_DUMP_MENUS");
    GApplicationFlags flags = G_APPLICATION_HANDLES_OPEN;
    if (dumpPath && *dumpPath)
        flags = GApplicationFlags(flags | G_APPLICATION_NON_UNIQUE);
    GtkApplication* application = gtk_application_new(applicationId, flags);
    g_set_application_name(applicationName);
    setUpCommandLine(G_APPLICATION(application));
    auto delegate = AppDelegate::create(application);
    int status = g_application_run(G_APPLICATION(application), argc, argv);
    delegate.reset();
    g_object_unref(application);
    return status;
}

} // namespace quillmar
