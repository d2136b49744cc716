#pragma once

// The blocked screen: icon, title, detail and the row of actions, built fresh for each
// blocked phase. The widget holds no state of its own beyond the Shell it acts on.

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

// The Try Again button of a blocked view, to make it the window's default widget.
GtkWidget* blockedViewDefaultButton(GtkWidget* blockedView);

} // namespace quillmar
