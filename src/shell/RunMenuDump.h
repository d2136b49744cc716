#pragma once

// The menu dump: a diagnostic run that records in a text file what the menu bar looks like
// before the page reports its command states, after it has, and after the page has opened its
// sample file; what the Help menu's search finds for three queries; how the Help menu is set
// up; and how many Delete items the Edit menu shows. The application runs normally meanwhile
// (relay, page, menus), so the dump sees the real menu bar.

#include "platform/async/Task.h"

#include <filesystem>
#include <memory>
#include <ostream>

namespace quillmar {

class MenuBar;
class Shell;

// Runs the dump's steps on the main context, writes the text to `path` (relative to the
// current folder when relative), then stops the relay the Shell launched. A file that cannot
// be written is one line on `errors`; the run still ends normally. Ending the process is left
// to the caller, which exits with status 0.
Task<void> runMenuDump(std::shared_ptr<Shell> shell, std::shared_ptr<MenuBar> bar, std::filesystem::path path, std::ostream& errors);

} // namespace quillmar
