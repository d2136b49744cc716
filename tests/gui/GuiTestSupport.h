#pragma once

// Helpers for display tests: run the main context for a while or until something holds,
// and find widgets in a tree.

#include "platform/async/MainContext.h"
#include "support/TestEnvironment.h"

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtk/gtk.h>

namespace quillmar::testing {

// Iterates the main context until `done` holds or the time passes; returns whether it held.
// It looks again while idle too, so conditions that change outside the main context (a socket,
// another process) are seen.
inline bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20))
{
    return runMainContextUntil(done, limit);
}

inline void runFor(std::chrono::milliseconds duration)
{
    runUntil([] { return false; }, duration);
}

// Every descendant of `root` (depth first, in child order) of the given type.
inline std::vector<GtkWidget*> findAll(GtkWidget* root, GType type)
{
    std::vector<GtkWidget*> found;
    std::function<void(GtkWidget*)> walk = [&](GtkWidget* widget) {
        if (G_TYPE_CHECK_INSTANCE_TYPE(widget, type))
            found.push_back(widget);
        for (GtkWidget* child = gtk_widget_get_first_child(widget); child; child = gtk_widget_get_next_sibling(child))
            walk(child);
    };
    walk(root);
    return found;
}

inline std::vector<std::string> buttonLabels(GtkWidget* root)
{
    std::vector<std::string> labels;
    for (GtkWidget* button : findAll(root, GTK_TYPE_BUTTON)) {
        if (const char* label = gtk_button_get_label(GTK_BUTTON(button)))
            labels.push_back(label);
    }
    return labels;
}

inline GtkWidget* findButton(GtkWidget* root, const std::string& label)
{
    for (GtkWidget* button : findAll(root, GTK_TYPE_BUTTON)) {
        const char* text = gtk_button_get_label(GTK_BUTTON(button));
        if (text && label == text)
            return button;
    }
    return nullptr;
}

} // namespace quillmar::testing
