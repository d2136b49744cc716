#pragma once

#include <memory>
#include <string>

#include <gtk/gtk.h>

namespace quillmar {

class Shell;

// The content of the running phase for the given page address: a new floating widget.
GtkWidget* createRunningContent(const std::shared_ptr<Shell>& shell, const std::string& url);

} // namespace quillmar
