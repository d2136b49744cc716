#pragma once

// The standard menu bar of a desktop application, before the catalog's commands go in:
//
//   Quillmar  About Quillmar | Settings… | Quit Quillmar (Cmd+Q)
//   File      New Window (Cmd+N) | Close Window (Cmd+W)
//   Edit      Undo (Cmd+Z), Redo (Shift+Cmd+Z) | Cut, Copy, Paste, Paste and Match Style,
//             Delete, Select All
//   View      Show Sidebar (Ctrl+Cmd+S) | Enter Full Screen (F11)
//   Window    Minimize (Cmd+M), Zoom
//   Help      Quillmar Help (Cmd+?)            ("|" is a separator line)
//
// Each item's action is named after what it does, in selector style (StandardAction below);
// its handler is looked up by that name. An item whose action has no handler is disabled.

#include "menus/MenuBar.h"

#include <functional>
#include <map>
#include <memory>
#include <string>

namespace quillmar {

namespace StandardAction {
inline constexpr const char* about = "orderFrontStandardAboutPanel:";
inline constexpr const char* settings = "showSettingsWindow:";
inline constexpr const char* quit = "terminate:";
inline constexpr const char* newWindow = "newWindow:";
inline constexpr const char* close = "performClose:";
inline constexpr const char* undo = "undo:";
inline constexpr const char* redo = "redo:";
inline constexpr const char* cut = "cut:";
inline constexpr const char* copy = "copy:";
inline constexpr const char* paste = "paste:";
inline constexpr const char* pasteAndMatchStyle = "pasteAsPlainText:";
inline constexpr const char* deleteSelection = "delete:";
inline constexpr const char* selectAll = "selectAll:";
inline constexpr const char* toggleSidebar = "toggleSidebar:";
inline constexpr const char* toggleFullScreen = "toggleFullScreen:";
inline constexpr const char* minimize = "performMiniaturize:";
inline constexpr const char* zoom = "performZoom:";
inline constexpr const char* showHelp = "showHelp:";
} // namespace StandardAction

namespace StandardMenu {
inline constexpr const char* application = "Quillmar";
inline constexpr const char* file = "File";
inline constexpr const char* edit = "Edit";
inline constexpr const char* view = "View";
inline constexpr const char* window = "Window";
inline constexpr const char* help = "Help";
} // namespace StandardMenu

class StandardMenuBar {
public:
    using Handlers = std::map<std::string, std::function<void()>>;

    // A new menu bar with the standard menus; the Help menu is set as the bar's Help menu.
    static std::shared_ptr<MenuBar> create(const Handlers& handlers);

    // The first item of `menu` with this action, or nothing.
    static std::shared_ptr<MenuItem> itemWithAction(const Menu& menu, const std::string& action);
};

} // namespace quillmar
