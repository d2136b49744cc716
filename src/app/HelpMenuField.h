#pragma once

// The Help menu's search: a field at the top of the menu bar's Help menu, in place of the
// model's search item, with the results right under it in the same menu. As the user types it
// lists the best help topics, then the menu items whose titles hold every word (disabled ones
// greyed). The keyboard stays in the field while the results change; Down moves into them,
// Return in the field chooses the first, Escape closes the menu. A topic is shown through
// `showTopic` with its title as written in the help file; a menu item runs through its own
// menu action, exactly as the menu would run it.

#include "help/HelpSearch.h"
#include "platform/async/GObjectPtr.h"

#include <functional>
#include <memory>
#include <string>

#include <gtk/gtk.h>

namespace quillmar {

class MenuBar;
class MenuBarView;
class MenuFieldKeys;

class HelpMenuField {
public:
    // Puts the field into `view` (which must outlive it) in place of the item whose action is
    // the search's. Menu items are looked for in `menuBar`; `help` gives the topics, asked at the
    // first search (reading them can wait until someone searches).
    using HelpSource = std::function<const HelpSearch&()>;
    static std::unique_ptr<HelpMenuField> create(MenuBarView& view, std::shared_ptr<MenuBar> menuBar, HelpSource help,
        std::function<void(const std::string&)> showTopic);
    ~HelpMenuField();

    // Opens the Help menu with the keyboard focus in the field; false when no menu shows it.
    bool open();

    GtkWidget* field() const { return m_entry.get(); }
    GMenuModel* results() const { return G_MENU_MODEL(m_results.get()); }

    // The name of the action, in the menu bar's group, that shows the topic titled by its
    // string target.
    static constexpr const char* topicAction = "help-topic";

private:
    HelpMenuField(MenuBarView& view, std::shared_ptr<MenuBar> menuBar, HelpSource help,
        std::function<void(const std::string&)> showTopic);

    void update();
    void chooseFirst();
    void close();

    MenuBarView& m_view;
    std::shared_ptr<MenuBar> m_menuBar;
    HelpSource m_help;
    std::function<void(const std::string&)> m_showTopic;
    GObjectPtr<GtkWidget> m_entry;
    GObjectPtr<GMenu> m_results;
    GObjectPtr<GSimpleAction> m_topicAction;
    // What Return in the field chooses: a topic title, or else a menu action's name.
    std::string m_firstTopic;
    std::string m_firstItemAction;
    // Keeps the typing in the field while results come under the pointer.
    std::unique_ptr<MenuFieldKeys> m_keys;
};

} // namespace quillmar
