#include "app/MenuBarView.h"

#include <algorithm>

namespace quillmar {

namespace {

// The name of the widget row's slot in its menu model.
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

// The keys that run an item with shortcut `accel`: a Delete shortcut answers to Backspace with
// the same modifiers as well, the key the catalog's delete shortcut is named after.
std::string shortcutTrigger(const std::string& accel)
{
    guint keyval = 0;
    GdkModifierType mods {};
    if (!gtk_accelerator_parse(accel.c_str(), &keyval, &mods) || keyval != GDK_KEY_Delete)
        return accel;
    char* backspace = gtk_accelerator_name(GDK_KEY_BackSpace, mods);
    std::string both = accel + "|" + backspace;
    g_free(backspace);
    return both;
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

std::unique_ptr<MenuBarView> MenuBarView::create(GtkWindow* window, std::shared_ptr<MenuBar> bar, MenuRows rows)
{
    auto view = std::unique_ptr<MenuBarView>(new MenuBarView(window, std::move(bar)));
    MenuBarView* raw = view.get();
    view->m_subscription = view->m_bar->changed().subscribe([raw] { raw->render(); });
    if (rows == MenuRows::afterFirstFrame)
        view->showRowsAfterFirstFrame();
    view->render();
    return view;
}

void MenuBarView::showRowsAfterFirstFrame()
{
    // GTK makes every menu's widgets as soon as the bar has the menu's model. Until then each
    // title has an empty menu; the models themselves, the actions and the shortcuts are made
    // at once as always.
    m_rowsShown = false;
    m_noRows = adoptGObject(g_menu_new());
    // The tick comes before the first frame is drawn; the idle after it has been.
    m_rowsTick = gtk_widget_add_tick_callback(m_widget, [](GtkWidget*, GdkFrameClock*, gpointer data) -> gboolean {
        auto* view = static_cast<MenuBarView*>(data);
        view->m_rowsTick = 0;
        view->m_rowsIdle = g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, [](gpointer data) -> gboolean {
            auto* view = static_cast<MenuBarView*>(data);
            view->m_rowsIdle = 0;
            view->m_rowsShown = true;
            view->m_barLayout.clear();
            view->render();
            return G_SOURCE_REMOVE;
        }, view, nullptr);
        return G_SOURCE_REMOVE;
    }, this, nullptr);
}

MenuBarView::MenuBarView(GtkWindow* window, std::shared_ptr<MenuBar> bar)
    : m_window(window)
    , m_bar(std::move(bar))
    , m_barMenu(adoptGObject(g_menu_new()))
    , m_actions(adoptGObject(g_simple_action_group_new()))
    , m_shortcuts(adoptGObject(g_list_store_new(GTK_TYPE_SHORTCUT)))
{
    // Bubble phase: the focused widget (a page's text field through the web view) sees the key
    // first; the web view passes on what its page leaves unhandled.
    m_shortcutController = gtk_shortcut_controller_new_for_model(G_LIST_MODEL(m_shortcuts.get()));
    gtk_event_controller_set_propagation_phase(m_shortcutController, GTK_PHASE_BUBBLE);
    gtk_event_controller_set_name(m_shortcutController, "quillmar-menu-shortcuts");
    gtk_widget_add_controller(GTK_WIDGET(window), m_shortcutController);

    m_widget = gtk_popover_menu_bar_new_from_model(G_MENU_MODEL(m_barMenu.get()));
    g_object_ref_sink(m_widget);
    gtk_widget_add_css_class(m_widget, "quillmar-menubar");
    // The menus are popovers under the bar's titles: they find the item actions here, all the
    // time, as GTK expects of a menu model's actions.
    gtk_widget_insert_action_group(m_widget, actionPrefix, G_ACTION_GROUP(m_actions.get()));
    m_hoverGuard = std::make_unique<Gtk48MenuBarHoverGuard>(window, m_widget);
    m_focusReturn = std::make_unique<Gtk48MenuBarFocusReturn>(window, m_widget);
}

MenuBarView::~MenuBarView()
{
    if (m_rowsTick)
        gtk_widget_remove_tick_callback(m_widget, m_rowsTick);
    if (m_rowsIdle)
        g_source_remove(m_rowsIdle);
    m_subscription.reset();
    m_hoverGuard.reset();
    m_focusReturn.reset();
    if (m_window)
        gtk_widget_remove_controller(GTK_WIDGET(m_window.get()), m_shortcutController);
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
        // The key that deletes a selection here is Delete; Backspace runs the item too (see
        // shortcutTrigger).
        keyval = GDK_KEY_Delete;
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
    renderModel();
    if (m_slotRenewal.renewAfterRendering())
        renderModel();
    if (m_widgetRowRendered && m_rowsShown)
        placeWidget();
}

void MenuBarView::renderModel()
{
    for (auto& [menu, rendered] : m_menus)
        rendered.seen = false;
    for (auto& [item, entry] : m_itemActions)
        entry.seen = false;
    m_pendingAccels.clear();
    m_widgetRowRendered = false;

    renderBar();

    std::erase_if(m_menus, [](const auto& entry) { return !entry.second.seen; });
    std::erase_if(m_itemActions, [&](const auto& entry) {
        if (entry.second.seen)
            return false;
        g_action_map_remove_action(G_ACTION_MAP(m_actions.get()), entry.second.name.c_str());
        return true;
    });
    updateShortcuts();
}

void MenuBarView::forgetRenderedMenus()
{
    m_menus.clear();
    m_barLayout.clear();
}

void MenuBarView::showItemAsWidget(const std::string& action, GtkWidget* widget, GMenuModel* below)
{
    if (m_itemWidget && gtk_widget_get_parent(m_itemWidget.get()))
        gtk_widget_unparent(m_itemWidget.get());
    m_widgetAction = action;
    m_itemWidget = widget ? GObjectPtr<GtkWidget>::retain(widget) : nullptr;
    m_belowWidget = below ? GObjectPtr<GMenuModel>::retain(below) : nullptr;
    m_slotRenewal.beforeWidgetChanges();
    render();
}

void MenuBarView::placeWidget()
{
    // The bar's menus are popovers under its titles; the widget stays where it is while its
    // row does.
    GtkWidget* widget = m_itemWidget.get();
    GtkPopover* menu = widgetMenu();
    if (menu && gtk_widget_get_parent(GTK_WIDGET(menu)) && gtk_widget_get_parent(gtk_widget_get_parent(GTK_WIDGET(menu))) == m_widget)
        return;
    // Left behind by a row that is gone.
    if (gtk_widget_get_parent(widget))
        gtk_widget_unparent(widget);
    gtk_popover_menu_bar_add_child(GTK_POPOVER_MENU_BAR(m_widget), widget, widgetSlot);
}

GtkPopover* MenuBarView::widgetMenu() const
{
    GtkWidget* holder = m_itemWidget ? gtk_widget_get_ancestor(m_itemWidget.get(), GTK_TYPE_POPOVER_MENU) : nullptr;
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
    for (const Row& row : rows) {
        if (m_rowsShown)
            g_menu_append_item(m_barMenu.get(), gmenuItem(row).get());
        else
            g_menu_append_submenu(m_barMenu.get(), row.label.c_str(), G_MENU_MODEL(m_noRows.get()));
    }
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
            m_widgetRowRendered = true;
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
        // Sections came or went: the equal ones in front stay (the widget's among them, so that
        // it stays in place), the rest is made anew.
        std::size_t keep = 0;
        while (keep < layout.size() && keep < current.layout.size() && layout[keep] == current.layout[keep])
            ++keep;
        for (std::size_t s = keep; s < current.layout.size(); ++s) {
            if (isWidgetSection(current.layout[s]))
                m_slotRenewal.slotRowLeftMenu();
        }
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
        GtkShortcutTrigger* trigger = gtk_shortcut_trigger_parse_string(shortcutTrigger(accel).c_str());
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
