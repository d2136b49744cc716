#include "app/RunningContent.h"

namespace quillmar {

GtkWidget* createRunningContent(const std::shared_ptr<Shell>&, const std::string& url)
{
    // Until the page's web view is hosted here, say where the relay answers.
    std::string text = "The relay answers at " + url;
    GtkWidget* label = gtk_label_new(text.c_str());
    gtk_widget_add_css_class(label, "quillmar-dimmed");
    gtk_label_set_selectable(GTK_LABEL(label), TRUE);
    return label;
}

} // namespace quillmar
