#include "app/MenuBarView.h"

#include <algorithm>

namespace quillmar {

namespace {

constexpr const char* widgetSlot = "item-widget";

gboolean runShortcut(GtkWidget*, GVariant*, gpointer data)
{
    auto item = static_cast<std::weak_ptr<MenuItem>*>(data)->lock();
    if (!item || item->isHidden())
        return FALSE;
    return item->perform();
}

void activateItem(GSimpleAction*, GVariant*, gpointer data)
{
    // The check mark is not toggled here: it changes when whoever runs the item says so.
    if (auto item = static_cast<std::weak_ptr<MenuItem>*>(data)->lock())
        item->perform();
}

void deleteWeakItem(gpointer data, GClosure*)
{
    delete static_cast<std::weak_ptr<MenuItem>*>(data);
}

constexpr const char* menuModelKey = "quillmar-menu-model";
constexpr const char* shownModelKey = "quillmar-shown-model";

// A closed menu shows an empty stand-in model: GTK would otherwise rebuild the rows of every
// closed menu whose model changes (a page report can retitle hundreds). The real model goes into
// the stand-in as the menu opens and comes out when it closes.
void fillMenu(GtkWidget* popover)
{
    auto* model = static_cast<GMenuModel*>(g_object_get_data(G_OBJECT(popover), menuModelKey));
    auto* shown = static_cast<GMenu*>(g_object_get_data(G_OBJECT(popover), shownModelKey));
    if (model && shown && g_menu_model_get_n_items(G_MENU_MODEL(shown)) == 0)
        g_menu_append_section(shown, nullptr, model);
}

void emptyMenu(GtkWidget* popover)
{
    if (auto* shown = static_cast<GMenu*>(g_object_get_data(G_OBJECT(popover), shownModelKey)))
        g_menu_remove_all(shown);
}

// Whether one of the menu's sections holds a widget row: GTK fills such a row's slot only once,
// so a menu with one keeps its rows while closed.
bool holdsWidgetRow(GMenuModel* model)
{
    for (int i = 0; i < g_menu_model_get_n_items(model); ++i) {
        char* custom = nullptr;
        if (g_menu_model_get_item_attribute(model, i, "custom", "s", &custom)) {
            g_free(custom);
            return true;
        }
        if (GMenuModel* section = g_menu_model_get_item_link(model, i, G_MENU_LINK_SECTION)) {
            bool found = holdsWidgetRow(section);
            g_object_unref(section);
            if (found)
                return true;
        }
    }
    return false;
}

// Runs at the start of every widget's "show", before the popover sizes and places itself (a
// handler would come after that, and a menu opened empty would not grow).
gboolean fillMenuBeforeShow(GSignalInvocationHint*, guint, const GValue* values, gpointer)
{
    auto* widget = static_cast<GtkWidget*>(g_value_get_object(&values[0]));
    if (widget && g_object_get_data(G_OBJECT(widget), shownModelKey))
        fillMenu(widget);
    return TRUE;
}

void menuOpening(GtkWidget* popover, GSimpleActionGroup* actions)
{
    gtk_widget_insert_action_group(popover, MenuBarView::actionPrefix, G_ACTION_GROUP(actions));
    fillMenu(popover);
}

void menuClosed(GtkWidget* popover, GSimpleActionGroup*)
{
    // A chosen row closes its menu first and runs its action after: the actions and rows go
    // once the choosing is over.
    g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, [](gpointer data) -> gboolean {
        auto* popover = GTK_WIDGET(data);
        if (!gtk_widget_get_visible(popover)) {
            gtk_widget_insert_action_group(popover, MenuBarView::actionPrefix, nullptr);
            emptyMenu(popover);
        }
        return G_SOURCE_REMOVE;
    }, g_object_ref(popover), g_object_unref);
}

} // namespace

std::string MenuBarView::verbatimLabel(const std::string& title)
{
    std::string label;
    label.reserve(title.size());
    for (char c : title) {
        label += c;
        if (c == '_')
            label += '_';
    }
    return label;
}

std::unique_ptr<MenuBarView> MenuBarView::create(GtkWindow* window, std::shared_ptr<MenuBar> bar)
{
    auto view = std::unique_ptr<MenuBarView>(new MenuBarView(window, std::move(bar)));
    MenuBarView* raw = view.get();
    view->m_subscription = view->m_bar->changed().subscribe([raw] { raw->render(); });
    view->render();
    return view;
}

MenuBarView::MenuBarView(GtkWindow* window, std::shared_ptr<MenuBar> bar)
    : m_window(window)
    , m_bar(std::move(bar))
    , m_barMenu(adoptGObject(g_menu_new()))
    , m_actions(adoptGObject(g_simple_action_group_new()))
    , m_shortcuts(adoptGObject(g_list_store_new(GTK_TYPE_SHORTCUT)))
{
    // The window may go first: then there is nothing to take off it.
    g_object_add_weak_pointer(G_OBJECT(window), reinterpret_cast<gpointer*>(&m_window));

    // Bubble phase: the focused widget (a page's text field through the web view) sees the key
    // first; the web view passes on what its page leaves unhandled.
    m_shortcutController = gtk_shortcut_controller_new_for_model(G_LIST_MODEL(m_shortcuts.get()));
    gtk_event_controller_set_propagation_phase(m_shortcutController, GTK_PHASE_BUBBLE);
    gtk_event_controller_set_name(m_shortcutController, "quillmar-menu-shortcuts");
    gtk_widget_add_controller(GTK_WIDGET(window), m_shortcutController);

    // One hook serves every menu bar of the process.
    static const gulong fillHook = g_signal_add_emission_hook(g_signal_lookup("show", GTK_TYPE_WIDGET), 0, fillMenuBeforeShow, nullptr, nullptr);
    (void)fillHook;

    m_widget = gtk_popover_menu_bar_new_from_model(G_MENU_MODEL(m_barMenu.get()));
    g_object_ref_sink(m_widget);
    gtk_widget_add_css_class(m_widget, "quillmar-menubar");
}

MenuBarView::~MenuBarView()
{
    m_subscription.reset();
    if (m_window) {
        g_object_remove_weak_pointer(G_OBJECT(m_window), reinterpret_cast<gpointer*>(&m_window));
        gtk_widget_remove_controller(GTK_WIDGET(m_window), m_shortcutController);
    }
    g_object_unref(m_widget);
}

std::optional<std::pair<guint, GdkModifierType>> MenuBarView::gtkShortcut(const std::string& key, ModifierMask modifiers)
{
    if (key.empty())
        return std::nullopt;
    unsigned mods = 0;
    if (modifiers & (Modifier::command | Modifier::control))
        mods |= GDK_CONTROL_MASK;
    if (modifiers & Modifier::option)
        mods |= GDK_ALT_MASK;
    if (modifiers & Modifier::shift)
        mods |= GDK_SHIFT_MASK;

    guint keyval = GDK_KEY_VoidSymbol;
    if (key == MenuKey::backspace) {
        keyval = GDK_KEY_BackSpace;
    } else if (g_utf8_validate(key.c_str(), static_cast<gssize>(key.size()), nullptr) && g_utf8_strlen(key.c_str(), -1) == 1) {
        gunichar c = g_utf8_get_char(key.c_str());
        if (g_unichar_isupper(c)) {
            c = g_unichar_tolower(c);
            mods |= GDK_SHIFT_MASK;
        }
        keyval = gdk_unicode_to_keyval(c);
    } else {
        keyval = gdk_keyval_from_name(key.c_str()); // "F11"
    }
    if (keyval == GDK_KEY_VoidSymbol || keyval == 0)
        return std::nullopt;
    return std::make_pair(keyval, static_cast<GdkModifierType>(mods));
}

std::optional<std::string> MenuBarView::actionName(const MenuItem& item) const
{
    auto found = m_itemActions.find(&item);
    if (found == m_itemActions.end())
        return std::nullopt;
    return std::string(actionPrefix) + "." + found->second.name;
}

std::string MenuBarView::accelerator(const MenuItem& item) const
{
    for (const auto& [accel, owner] : m_accelOwners) {
        if (owner == &item)
            return accel;
    }
    return {};
}

void MenuBarView::render()
{
    for (auto& [menu, rendered] : m_menus)
        rendered.seen = false;
    for (auto& [item, entry] : m_itemActions)
        entry.seen = false;
    m_pendingAccels.clear();

    renderBar();
    if (m_widgetSlotLost) {
        m_widgetSlotLost = false;
        m_barLayout.clear();
        renderBar();
    }

    std::erase_if(m_menus, [](const auto& entry) { return !entry.second.seen; });
    std::erase_if(m_itemActions, [&](const auto& entry) {
        if (entry.second.seen)
            return false;
        g_action_map_remove_action(G_ACTION_MAP(m_actions.get()), entry.second.name.c_str());
        return true;
    });
    updateShortcuts();
    watchMenus();
    placeWidget();
}

void MenuBarView::showItemAsWidget(const std::string& action, GtkWidget* widget, GMenuModel* below)
{
    if (m_itemWidget && gtk_widget_get_parent(m_itemWidget.get()))
        gtk_widget_unparent(m_itemWidget.get());
    m_widgetAction = action;
    m_itemWidget = widget ? GObjectPtr<GtkWidget>::retain(widget) : nullptr;
    m_belowWidget = below ? GObjectPtr<GMenuModel>::retain(below) : nullptr;
    // Every menu anew, in new popovers: a menu's slot for a widget is filled once.
    m_menus.clear();
    m_barLayout.clear();
    render();
}

void MenuBarView::placeWidget()
{
    if (!m_itemWidget)
        return;
    GtkWidget* widget = m_itemWidget.get();
    GtkWidget* holder = gtk_widget_get_ancestor(widget, GTK_TYPE_POPOVER_MENU);
    if (holder && gtk_widget_get_parent(holder) && gtk_widget_get_parent(gtk_widget_get_parent(holder)) == m_widget)
        return;
    // Left in a menu that is gone from the bar.
    if (gtk_widget_get_parent(widget))
        gtk_widget_unparent(widget);
    for (GtkWidget* title = gtk_widget_get_first_child(m_widget); title; title = gtk_widget_get_next_sibling(title)) {
        for (GtkWidget* child = gtk_widget_get_first_child(title); child; child = gtk_widget_get_next_sibling(child)) {
            if (!GTK_IS_POPOVER_MENU(child))
                continue;
            auto* model = static_cast<GMenuModel*>(g_object_get_data(G_OBJECT(child), menuModelKey));
            if (model && g_object_get_data(G_OBJECT(child), shownModelKey) && holdsWidgetRow(model)) {
                // The widget's row came back into a menu shown through a stand-in, which has no
                // slot for it: that menu keeps its own rows from now on.
                g_object_set_data(G_OBJECT(child), shownModelKey, nullptr);
                gtk_popover_menu_set_menu_model(GTK_POPOVER_MENU(child), model);
            }
            if (gtk_popover_menu_add_child(GTK_POPOVER_MENU(child), widget, widgetSlot))
                return;
        }
    }
}

GtkPopover* MenuBarView::widgetMenu() const
{
    if (!m_itemWidget)
        return nullptr;
    GtkWidget* holder = gtk_widget_get_ancestor(m_itemWidget.get(), GTK_TYPE_POPOVER_MENU);
    return holder ? GTK_POPOVER(holder) : nullptr;
}

bool MenuBarView::openWidgetMenu()
{
    GtkPopover* menu = widgetMenu();
    if (!menu)
        return false;
    // Activating the bar's title marks it as the open one, as a click would.
    GtkWidget* title = gtk_widget_get_parent(GTK_WIDGET(menu));
    if (!gtk_widget_activate(title))
        gtk_popover_popup(menu);
    gtk_widget_grab_focus(m_itemWidget.get());
    return true;
}

void MenuBarView::watchMenus()
{
    // Each top-level menu of the bar is a popover under its title; one made since the last
    // look gets the actions while it is open.
    static const char* watched = "quillmar-menu-watched";
    for (GtkWidget* title = gtk_widget_get_first_child(m_widget); title; title = gtk_widget_get_next_sibling(title)) {
        for (GtkWidget* child = gtk_widget_get_first_child(title); child; child = gtk_widget_get_next_sibling(child)) {
            if (!GTK_IS_POPOVER_MENU(child) || g_object_get_data(G_OBJECT(child), watched))
                continue;
            g_object_set_data(G_OBJECT(child), watched, GINT_TO_POINTER(1));
            GMenuModel* model = gtk_popover_menu_get_menu_model(GTK_POPOVER_MENU(child));
            if (model && !holdsWidgetRow(model)) {
                g_object_set_data_full(G_OBJECT(child), menuModelKey, g_object_ref(model), g_object_unref);
                GMenu* shown = g_menu_new();
                g_object_set_data_full(G_OBJECT(child), shownModelKey, shown, g_object_unref);
                if (gtk_widget_get_visible(child))
                    g_menu_append_section(shown, nullptr, model);
                gtk_popover_menu_set_menu_model(GTK_POPOVER_MENU(child), G_MENU_MODEL(shown));
            }
            g_signal_connect_object(child, "show", G_CALLBACK(menuOpening), m_actions.get(), G_CONNECT_DEFAULT);
            g_signal_connect_object(child, "hide", G_CALLBACK(menuClosed), m_actions.get(), G_CONNECT_DEFAULT);
            if (gtk_widget_get_visible(child))
                menuOpening(child, m_actions.get());
        }
    }
}

void MenuBarView::renderBar()
{
    std::vector<Row> rows;
    for (const auto& item : m_bar->mainMenu()->items()) {
        if (item->isHidden() || !item->submenu())
            continue;
        renderMenu(item->submenu());
        const std::string& title = item->submenu()->title().empty() ? item->title() : item->submenu()->title();
        rows.push_back(Row { verbatimLabel(title), {}, {}, item->submenu().get() });
    }
    if (rows == m_barLayout)
        return;
    m_barLayout = rows;
    g_menu_remove_all(m_barMenu.get());
    for (const Row& row : rows)
        g_menu_append_item(m_barMenu.get(), gmenuItem(row).get());
}

MenuBarView::Row MenuBarView::rowFor(const std::shared_ptr<MenuItem>& item)
{
    if (item->submenu()) {
        renderMenu(item->submenu());
        return Row { verbatimLabel(item->title()), {}, {}, item->submenu().get() };
    }
    auto [found, added] = m_itemActions.try_emplace(item.get());
    ItemAction& entry = found->second;
    if (added || entry.item.lock() != item) {
        // A new item, perhaps at the address of one that is gone.
        if (entry.action)
            g_action_map_remove_action(G_ACTION_MAP(m_actions.get()), entry.name.c_str());
        entry = ItemAction {};
        entry.item = item;
        entry.name = "item-" + std::to_string(m_nextAction++);
    }
    entry.seen = true;
    syncAction(item, entry);

    Row row { verbatimLabel(item->title()), std::string(actionPrefix) + "." + entry.name, {}, nullptr };
    if (auto shortcut = gtkShortcut(item->keyEquivalent(), item->modifierMask())) {
        char* name = gtk_accelerator_name(shortcut->first, shortcut->second);
        std::string accel = name;
        g_free(name);
        bool taken = std::any_of(m_pendingAccels.begin(), m_pendingAccels.end(), [&](const auto& owner) { return owner.first == accel; });
        if (!taken) {
            m_pendingAccels.emplace_back(accel, item.get());
            row.accel = accel;
        }
    }
    return row;
}

void MenuBarView::syncAction(const std::shared_ptr<MenuItem>& item, ItemAction& entry)
{
    bool stateful = entry.action && g_action_get_state_type(G_ACTION(entry.action.get())) != nullptr;
    if (!entry.action || stateful != item->isCheckable()) {
        if (entry.action)
            g_action_map_remove_action(G_ACTION_MAP(m_actions.get()), entry.name.c_str());
        GSimpleAction* action = item->isCheckable()
            ? g_simple_action_new_stateful(entry.name.c_str(), nullptr, g_variant_new_boolean(item->isOn()))
            : g_simple_action_new(entry.name.c_str(), nullptr);
        g_signal_connect_data(action, "activate", G_CALLBACK(activateItem), new std::weak_ptr<MenuItem>(item), deleteWeakItem, GConnectFlags(0));
        g_simple_action_set_enabled(action, item->isEnabled());
        entry.action = adoptGObject(action);
        g_action_map_add_action(G_ACTION_MAP(m_actions.get()), G_ACTION(action));
        return;
    }
    GSimpleAction* action = entry.action.get();
    if (g_action_get_enabled(G_ACTION(action)) != item->isEnabled())
        g_simple_action_set_enabled(action, item->isEnabled());
    if (item->isCheckable()) {
        GVariant* state = g_action_get_state(G_ACTION(action));
        bool on = g_variant_get_boolean(state);
        g_variant_unref(state);
        if (on != item->isOn())
            g_simple_action_set_state(action, g_variant_new_boolean(item->isOn()));
    }
}

GObjectPtr<GMenuItem> MenuBarView::gmenuItem(const Row& row)
{
    if (row.isWidget) {
        auto item = adoptGObject(g_menu_item_new(nullptr, nullptr));
        g_menu_item_set_attribute(item.get(), "custom", "s", widgetSlot);
        return item;
    }
    if (row.submenu) {
        GMenu* submenu = m_menus.at(row.submenu).gmenu.get();
        return adoptGObject(g_menu_item_new_submenu(row.label.c_str(), G_MENU_MODEL(submenu)));
    }
    auto item = adoptGObject(g_menu_item_new(row.label.c_str(), row.action.c_str()));
    if (!row.accel.empty())
        g_menu_item_set_attribute(item.get(), "accel", "s", row.accel.c_str());
    return item;
}

GMenu* MenuBarView::renderMenu(const std::shared_ptr<Menu>& menu)
{
    RenderedMenu& rendered = m_menus[menu.get()];
    if (!rendered.gmenu || rendered.menu.lock() != menu) {
        rendered = RenderedMenu {};
        rendered.menu = menu;
        rendered.gmenu = adoptGObject(g_menu_new());
    }
    rendered.seen = true;

    // Separators become section breaks; an empty section (two separators in a row, one at
    // either end) shows nothing.
    std::vector<Section> layout(1);
    for (const auto& item : menu->items()) {
        if (item->isHidden())
            continue;
        if (item->isSeparator()) {
            if (!layout.back().empty())
                layout.emplace_back();
            continue;
        }
        if (m_itemWidget && !item->submenu() && item->action() == m_widgetAction) {
            // Its action and shortcut stay; the menu shows the widget in its place.
            rowFor(item);
            if (!layout.back().empty())
                layout.emplace_back();
            layout.back().push_back(Row { {}, {}, {}, nullptr, true });
            layout.emplace_back();
            continue;
        }
        layout.back().push_back(rowFor(item));
    }
    if (layout.back().empty())
        layout.pop_back();

    // The recursion above may have grown the map: look the entry up again.
    renderSections(m_menus[menu.get()], std::move(layout));
    return m_menus[menu.get()].gmenu.get();
}

bool MenuBarView::isWidgetSection(const Section& section)
{
    return section.size() == 1 && section.front().isWidget;
}

void MenuBarView::appendSection(GMenu* menu, const Section& section, std::vector<GObjectPtr<GMenu>>& sections)
{
    auto gsection = adoptGObject(g_menu_new());
    for (const Row& row : section)
        g_menu_append_item(gsection.get(), gmenuItem(row).get());
    // Nested in the widget's section, the rows below it follow without a line between.
    if (isWidgetSection(section) && m_belowWidget)
        g_menu_append_section(gsection.get(), nullptr, m_belowWidget.get());
    g_menu_append_section(menu, nullptr, G_MENU_MODEL(gsection.get()));
    sections.push_back(std::move(gsection));
}

void MenuBarView::renderSections(RenderedMenu& current, std::vector<Section> layout)
{
    if (layout == current.layout)
        return;

    bool sameShape = layout.size() == current.layout.size();
    for (std::size_t s = 0; sameShape && s < layout.size(); ++s)
        sameShape = isWidgetSection(layout[s]) == isWidgetSection(current.layout[s]);

    if (!sameShape) {
        // Sections came or went: the equal ones in front stay (the widget's among them, as a
        // menu cannot take it back once its row is gone), the rest is made anew.
        std::size_t keep = 0;
        while (keep < layout.size() && keep < current.layout.size() && layout[keep] == current.layout[keep])
            ++keep;
        for (std::size_t s = keep; s < current.layout.size(); ++s)
            m_widgetSlotLost = m_widgetSlotLost || isWidgetSection(current.layout[s]);
        while (g_menu_model_get_n_items(G_MENU_MODEL(current.gmenu.get())) > static_cast<int>(keep))
            g_menu_remove(current.gmenu.get(), static_cast<int>(keep));
        current.sections.resize(keep);
        for (std::size_t s = keep; s < layout.size(); ++s)
            appendSection(current.gmenu.get(), layout[s], current.sections);
    } else {
        // Same sections: change only the rows that differ, so an open menu stays open. The
        // widget's row never differs.
        for (std::size_t s = 0; s < layout.size(); ++s) {
            GMenu* gsection = current.sections[s].get();
            const Section& now = layout[s];
            const Section& before = current.layout[s];
            if (now == before)
                continue;
            if (now.size() != before.size()) {
                g_menu_remove_all(gsection);
                for (const Row& row : now)
                    g_menu_append_item(gsection, gmenuItem(row).get());
                continue;
            }
            for (std::size_t i = 0; i < now.size(); ++i) {
                if (now[i] == before[i])
                    continue;
                g_menu_remove(gsection, static_cast<int>(i));
                g_menu_insert_item(gsection, static_cast<int>(i), gmenuItem(now[i]).get());
            }
        }
    }
    current.layout = std::move(layout);
}

void MenuBarView::updateShortcuts()
{
    if (m_pendingAccels == m_accelOwners)
        return;
    m_accelOwners = m_pendingAccels;
    g_list_store_remove_all(m_shortcuts.get());
    for (const auto& [accel, owner] : m_accelOwners) {
        auto found = m_itemActions.find(owner);
        if (found == m_itemActions.end())
            continue;
        GtkShortcutTrigger* trigger = gtk_shortcut_trigger_parse_string(accel.c_str());
        if (!trigger)
            continue;
        GtkShortcutAction* action = gtk_callback_action_new(runShortcut,
            new std::weak_ptr<MenuItem>(found->second.item), [](gpointer data) { delete static_cast<std::weak_ptr<MenuItem>*>(data); });
        GtkShortcut* shortcut = gtk_shortcut_new(trigger, action);
        g_list_store_append(m_shortcuts.get(), shortcut);
        g_object_unref(shortcut);
    }
}

} // namespace quillmar
