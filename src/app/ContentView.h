#pragma once

// The window's content: the starting screen, the blocked screen or the relay's page, chosen
// by the Shell's phase and rebuilt each time the phase is assigned.

#include "app/BlockedView.h"

#include <memory>

#include <gtk/gtk.h>

namespace quillmar {

class Shell;

// Returns a new floating widget that follows the Shell's phase for as long as it lives.
GtkWidget* createContentView(const std::shared_ptr<Shell>& shell, BlockedViewActions actions);

} // namespace quillmar
