#include "app/Styles.h"

#include "platform/system/Resources.h"

#include <gtk/gtk.h>

namespace quillmar {

namespace {
constexpr const char* styleSheet = R"css(
window.quillmar-window, window.quillmar-window > *, .quillmar-content {
  background-color: black;
}
.quillmar-dimmed {
  color: alpha(currentColor, 0.55);
}
.quillmar-blocked-title {
  font-size: 15pt;
  font-weight: 600;
}
)css";
}

void installAppearance()
{
    GtkSettings* settings = gtk_settings_get_default();
    if (settings) {
        // An explicit theme name would pin the light variant on desktops that set one; the
        // dark preference is what every GTK theme honours.
        g_object_set(settings, "gtk-application-prefer-dark-theme", TRUE, nullptr);
    }

    GdkDisplay* display = gdk_display_get_default();
    if (!display)
        return;

    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, styleSheet, -1);
    gtk_style_context_add_provider_for_display(display, GTK_STYLE_PROVIDER(provider),
        GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(provider);

    // The icon lives in share/icons next to share/quillmar, in the build tree as when installed.
    if (auto resources = resourcesFolder()) {
        auto icons = resources->parent_path() / "icons";
        gtk_icon_theme_add_search_path(gtk_icon_theme_get_for_display(display), icons.c_str());
    }
}

} // namespace quillmar
