#pragma once

// The blocked screen: icon, title, detail and the row of actions, built fresh for each
// blocked phase. The widget holds no state of its own beyond the Shell it acts on. The screen
// of a page that keeps failing has the same layout.

#include <functional>
#include <memory>

#include <gtk/gtk.h>

namespace quillmar {

class Shell;
struct Blocked;

struct BlockedViewActions {
    std::function<void()> quit; // the application's quit path
};

// Returns a new floating widget. Its buttons, in order: "Try Again" (the window's default
// button), "Use That Relay Here" (only when canAttach), "Relay Log", "Quit".
GtkWidget* createBlockedView(const std::shared_ptr<Shell>& shell, const Blocked& blocked,
    BlockedViewActions actions);

// The screen shown in place of the page when its web process keeps crashing, in the blocked
// screen's layout: what happened, then "Reload" (the window's default button) and "Quit".
GtkWidget* createPageFailingView(std::function<void()> reload, BlockedViewActions actions);

// The default button of a blocked or page-failing view (Try Again, Reload), to make it the
// window's default widget.
GtkWidget* blockedViewDefaultButton(GtkWidget* blockedView);
// Makes that button the window's default widget (Return), and focuses it, each time the view is
// mapped in a window.
void adoptDefaultButtonOnMap(GtkWidget* view);

} // namespace quillmar
