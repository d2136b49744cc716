#pragma once

// The program's menu model rendered as the window's menu bar: a GtkPopoverMenuBar over a
// GMenu tree, one action per item, and the items' shortcuts. It follows every announced change
// of the model, changing only what changed, so an open menu stays open while the page reports.
// The menus are GTK's own, bound to their models and actions all the time: GTK 4.8's popover
// menus are drawn empty or lose the keyboard when their model or actions are swapped behind
// their back. What GTK 4.8 needs beyond that lives in workarounds/ (Gtk48MenuBarHoverGuard,
// Gtk48MenuBarFocusReturn, Gtk48WidgetSlotRenewal).
//
// Shortcuts are handled when a key press bubbles up to the window, that is after the focused
// widget has had it: a text field of the page keeps the keys it types and edits with, and the
// web view hands on every key its page leaves unhandled. The first item in menu-bar order
// keeps a shortcut that several items share; hidden items have none; a disabled item's
// shortcut runs nothing.

#include "app/workarounds/Gtk48MenuBarFocusReturn.h"
#include "app/workarounds/Gtk48MenuBarHoverGuard.h"
#include "app/workarounds/Gtk48WidgetSlotRenewal.h"
#include "menus/MenuBar.h"
#include "platform/async/GObjectPtr.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtk/gtk.h>

namespace quillmar {

class MenuBarView {
public:
    // The name of the action group the item actions live in (on the menu bar widget).
    static constexpr const char* actionPrefix = "menu";

    // When the menus get their rows (their widgets, that is: actions and shortcuts work at once).
    // Made after the window's first frame, they do not hold it back; the bar's titles are in it.
    enum class MenuRows { now, afterFirstFrame };

    // Renders `bar` for `window`: installs the actions and the shortcut controller on the window
    // and makes the menu bar widget (see widget()) for the caller to place.
    static std::unique_ptr<MenuBarView> create(GtkWindow* window, std::shared_ptr<MenuBar> bar, MenuRows rows = MenuRows::now);
    ~MenuBarView();

    GtkWidget* widget() const { return m_widget; }
    GMenuModel* model() const { return G_MENU_MODEL(m_barMenu.get()); }
    GActionGroup* actions() const { return G_ACTION_GROUP(m_actions.get()); }

    // The action ("menu.item-7") and the shortcut ("<Control>o", empty when it has none) an
    // item is rendered with; nothing for an item that is not rendered.
    std::optional<std::string> actionName(const MenuItem& item) const;
    std::string accelerator(const MenuItem& item) const;

    // The desktop's form of a model key equivalent: key value and modifiers ("cmd" and "ctrl"
    // are Ctrl, "opt" is Alt, "shift" is Shift; an upper-case letter implies Shift; the delete
    // key is Delete, and its shortcut answers to Backspace too).
    static std::optional<std::pair<guint, GdkModifierType>> gtkShortcut(const std::string& key, ModifierMask modifiers);

    // A title as a menu label that shows it verbatim: GTK reads an underscore in a label as a
    // mnemonic mark.
    static std::string verbatimLabel(const std::string& title);

    // Brings the widgets, actions and shortcuts up to the model now (done on every change).
    void render();

    // Shows the item whose model action is `action` as `widget`, alone in its section, with
    // `below` (kept up by the caller) as the section right under it. The item keeps its
    // shortcut. A null widget goes back to plain rows. The view holds both while it shows them.
    void showItemAsWidget(const std::string& action, GtkWidget* widget, GMenuModel* below);
    // The menu that holds that widget, popped up the bar's own way, with the keyboard focus
    // in the widget; false when no menu shows it.
    bool openWidgetMenu();
    // That menu, when the widget is in one.
    GtkPopover* widgetMenu() const;

private:
    MenuBarView(GtkWindow* window, std::shared_ptr<MenuBar> bar);

    struct Row {
        std::string label;
        std::string action;
        std::string accel;
        const Menu* submenu = nullptr;
        bool isWidget = false;
        bool operator==(const Row&) const = default;
    };
    using Section = std::vector<Row>;
    struct RenderedMenu {
        std::weak_ptr<Menu> menu;
        GObjectPtr<GMenu> gmenu;
        std::vector<GObjectPtr<GMenu>> sections;
        std::vector<Section> layout;
        bool seen = false;
    };
    struct ItemAction {
        std::weak_ptr<MenuItem> item;
        std::string name;
        GObjectPtr<GSimpleAction> action;
        bool seen = false;
    };

    GMenu* renderMenu(const std::shared_ptr<Menu>& menu);
    Row rowFor(const std::shared_ptr<MenuItem>& item);
    void syncAction(const std::shared_ptr<MenuItem>& item, ItemAction& entry);
    GObjectPtr<GMenuItem> gmenuItem(const Row& row);
    static bool isWidgetSection(const Section& section);
    void appendSection(GMenu* menu, const Section& section, std::vector<GObjectPtr<GMenu>>& sections);
    void renderSections(RenderedMenu& rendered, std::vector<Section> layout);
    void renderBar();
    void updateShortcuts();
    void renderModel();
    // Drops every menu model made so far (and the bar's rows): the next rendering makes them anew.
    void forgetRenderedMenus();
    void placeWidget();
    void showRowsAfterFirstFrame();

    // The window may go first: then there is nothing to take off it.
    GObjectWeakPtr<GtkWindow> m_window;
    std::shared_ptr<MenuBar> m_bar;
    GtkWidget* m_widget = nullptr;
    GObjectPtr<GMenu> m_barMenu;
    std::vector<Row> m_barLayout;
    GObjectPtr<GSimpleActionGroup> m_actions;
    GObjectPtr<GListStore> m_shortcuts;
    GtkEventController* m_shortcutController = nullptr;
    std::unique_ptr<Gtk48MenuBarHoverGuard> m_hoverGuard;
    std::unique_ptr<Gtk48MenuBarFocusReturn> m_focusReturn;
    Gtk48WidgetSlotRenewal m_slotRenewal { [this] { forgetRenderedMenus(); } };
    std::map<const Menu*, RenderedMenu> m_menus;
    std::map<const MenuItem*, ItemAction> m_itemActions;
    unsigned m_nextAction = 0;
    // Shortcut owners in menu-bar order, as last installed.
    std::vector<std::pair<std::string, const MenuItem*>> m_accelOwners;
    std::vector<std::pair<std::string, const MenuItem*>> m_pendingAccels;
    ChangeNotifier::Subscription m_subscription;

    std::string m_widgetAction;
    GObjectPtr<GtkWidget> m_itemWidget;
    GObjectPtr<GMenuModel> m_belowWidget;
    // Whether the last rendering put the widget's row into a menu.
    bool m_widgetRowRendered = false;

    // Until the rows are shown, the bar's titles open this empty menu.
    bool m_rowsShown = true;
    GObjectPtr<GMenu> m_noRows;
    guint m_rowsTick = 0;
    guint m_rowsIdle = 0;
};

} // namespace quillmar
