/*
 * Runs a live search inside a menu, from an entry and a menu model that the view shows together.
 * Every change of the text empties the model, fills it again and notes the first thing Return
 * could choose. Rows carry action names from the menu bar's group, so choosing one goes through
 * that group; topics share one action registered here. The view is used from construction to
 * destruction, when the handlers, the action and the field are taken out again.
 */
#include "app/HelpMenuField.h"

#include "app/MenuBarView.h"
#include "app/MenuFieldKeys.h"
#include "help/HelpMenuSearch.h"
#include "help/SearchText.h"

namespace quillmar {

namespace {

constexpr int fieldWidth = 280;

// The name of a "menu.item-7" action within the view's group.
std::string localName(const std::string& action)
{
    // With "menu" as the prefix, "menu.item-7" gives "item-7"; a name without the prefix and its
    // dot comes back whole. Menu models use the long form, lookups in the action group the short
    // one.
    std::string prefix = std::string(MenuBarView::actionPrefix) + ".";
    return action.rfind(prefix, 0) == 0 ? action.substr(prefix.size()) : action;
}

} // namespace

std::unique_ptr<HelpMenuField> HelpMenuField::create(MenuBarView& view, std::shared_ptr<MenuBar> menuBar, HelpSource help,
    std::function<void(const std::string&)> showTopic)
{
    // The constructor is private, so std::make_unique could not call it.
    auto field = std::unique_ptr<HelpMenuField>(new HelpMenuField(view, std::move(menuBar), std::move(help), std::move(showTopic)));
    // Registered once: update() later changes this same model in place.
    view.showItemAsWidget(HelpMenuSearch::searchAction, field->field(), field->results());
    return field;
}

HelpMenuField::HelpMenuField(MenuBarView& view, std::shared_ptr<MenuBar> menuBar, HelpSource help,
    std::function<void(const std::string&)> showTopic)
    : m_view(view)
    , m_menuBar(std::move(menuBar))
    , m_help(std::move(help))
    , m_showTopic(std::move(showTopic))
    , m_results(adoptGObject(g_menu_new()))
{
    GtkWidget* entry = gtk_search_entry_new();
    // A new widget starts with a floating reference. Sinking it makes the reference ours, for
    // m_entry to adopt; otherwise the first parent would claim it.
    g_object_ref_sink(entry);
    m_entry = adoptGObject(entry);
    g_object_set(entry, "placeholder-text", "Search Help", nullptr);
    gtk_accessible_update_property(GTK_ACCESSIBLE(entry), GTK_ACCESSIBLE_PROPERTY_LABEL, "Search Help", -1);
    gtk_widget_set_size_request(entry, fieldWidth, -1);
    gtk_widget_set_margin_start(entry, 6);
    gtk_widget_set_margin_end(entry, 6);
    gtk_widget_set_margin_top(entry, 4);
    gtk_widget_set_margin_bottom(entry, 4);
    gtk_widget_add_css_class(entry, "quillmar-help-search");

    // "changed" comes with each edit, while "search-changed" waits a moment; Return pressed right
    // after typing must act on results for the current text.
    g_signal_connect(entry, "changed", G_CALLBACK(+[](GtkEditable*, gpointer data) {
        static_cast<HelpMenuField*>(data)->update();
    }), this);
    g_signal_connect(entry, "activate", G_CALLBACK(+[](GtkSearchEntry*, gpointer data) {
        static_cast<HelpMenuField*>(data)->chooseFirst();
    }), this);
    g_signal_connect(entry, "stop-search", G_CALLBACK(+[](GtkSearchEntry*, gpointer data) {
        static_cast<HelpMenuField*>(data)->close();
    }), this);
    // A menu opens with an empty field. Emptied once the closing is over: a row being chosen
    // is still running its action while the menu hides. Ahead of input, drawing and other
    // idles: on a loop kept busy by the page, a lower priority let the menu open again first,
    // still holding the last search.
    g_signal_connect(entry, "unmap", G_CALLBACK(+[](GtkWidget* entry, gpointer) {
        // The idle holds its own reference to the entry and uses nothing of the HelpMenuField, so
        // it can still run after that object is gone.
        g_idle_add_full(G_PRIORITY_HIGH, [](gpointer data) -> gboolean {
            auto* entry = GTK_WIDGET(data);
            // A menu opened again before this runs keeps its text. Otherwise, removing typed text
            // emits "changed", and update() clears the results as well.
            if (!gtk_widget_get_mapped(entry))
                gtk_editable_set_text(GTK_EDITABLE(entry), "");
            return G_SOURCE_REMOVE;
        }, g_object_ref(entry), g_object_unref);
    }), nullptr);

    m_keys = std::make_unique<MenuFieldKeys>(entry);

    // One action serves all topic rows; the title in the row's target tells them apart.
    GSimpleAction* action = g_simple_action_new(topicAction, G_VARIANT_TYPE_STRING);
    g_signal_connect(action, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant* title, gpointer data) {
        auto* field = static_cast<HelpMenuField*>(data);
        if (title && field->m_showTopic)
            field->m_showTopic(g_variant_get_string(title, nullptr));
    }), this);
    m_topicAction = adoptGObject(action);
    g_action_map_add_action(G_ACTION_MAP(m_view.actions()), G_ACTION(action));
}

HelpMenuField::~HelpMenuField()
{
    // The handlers hold a plain `this`, and other references may keep the entry or the action
    // alive longer, so they are disconnected before anything else goes.
    g_signal_handlers_disconnect_by_data(m_entry.get(), this);
    m_keys.reset();
    g_signal_handlers_disconnect_by_data(m_topicAction.get(), this);
    g_action_map_remove_action(G_ACTION_MAP(m_view.actions()), topicAction);
    m_view.showItemAsWidget({}, nullptr, nullptr);
}

bool HelpMenuField::open()
{
    return m_view.openWidgetMenu();
}

void HelpMenuField::update()
{
    // Cleared ahead of the early return, so that Return in an emptied field chooses nothing.
    m_firstTopic.clear();
    m_firstItemAction.clear();
    g_menu_remove_all(m_results.get());

    std::string query = gtk_editable_get_text(GTK_EDITABLE(m_entry.get()));
    // Text without words, such as spaces alone, leaves the menu without rows, not even "No
    // Results". It also returns before m_help() is asked, so the topics are not needed yet.
    if (splitWords(lowercased(query)).empty())
        return;
    HelpMenuResults found = HelpMenuSearch::find(m_help(), query, m_menuBar.get());

    auto topics = adoptGObject(g_menu_new());
    for (const HelpTopic& topic : found.topics) {
        // The title becomes a GVariant string, which must be valid UTF-8, and passes through C
        // strings, which a NUL would cut short. A topic skipped here cannot become the first
        // choice either.
        if (!g_utf8_validate(topic.title.c_str(), static_cast<gssize>(topic.title.size()), nullptr) || topic.title.find('\0') != std::string::npos)
            continue;
        auto row = adoptGObject(g_menu_item_new(MenuBarView::verbatimLabel(topic.title).c_str(), nullptr));
        std::string action = std::string(MenuBarView::actionPrefix) + "." + topicAction;
        // The target keeps the title as it is, apart from the label made for display, because
        // m_showTopic receives it.
        g_menu_item_set_action_and_target_value(row.get(), action.c_str(), g_variant_new_string(topic.title.c_str()));
        g_menu_append_item(topics.get(), row.get());
        if (m_firstTopic.empty())
            m_firstTopic = topic.title;
    }

    auto items = adoptGObject(g_menu_new());
    for (const MenuItemMatch& match : found.menuItems) {
        // Its own action: the row is enabled exactly when the item is, and runs it the same way.
        auto action = m_view.actionName(*match.item);
        if (!action)
            continue;
        auto row = adoptGObject(g_menu_item_new(MenuBarView::verbatimLabel(match.item->title()).c_str(), action->c_str()));
        if (std::string accel = m_view.accelerator(*match.item); !accel.empty())
            g_menu_item_set_attribute(row.get(), "accel", "s", accel.c_str());
        g_menu_append_item(items.get(), row.get());
        // Return passes over disabled items: if the first match is greyed and the second enabled,
        // the second is remembered.
        if (m_firstItemAction.empty() && g_action_group_get_action_enabled(m_view.actions(), localName(*action).c_str()))
            m_firstItemAction = localName(*action);
    }

    // An empty section is left out, so no heading stands without rows.
    if (g_menu_model_get_n_items(G_MENU_MODEL(topics.get())) > 0)
        g_menu_append_section(m_results.get(), "Help Topics", G_MENU_MODEL(topics.get()));
    if (g_menu_model_get_n_items(G_MENU_MODEL(items.get())) > 0)
        g_menu_append_section(m_results.get(), "Menu Items", G_MENU_MODEL(items.get()));
    if (g_menu_model_get_n_items(G_MENU_MODEL(m_results.get())) == 0) {
        // A row whose action does not exist: greyed, it chooses nothing.
        g_menu_append(m_results.get(), "No Results", (std::string(MenuBarView::actionPrefix) + ".no-results").c_str());
    }
}

// Chooses a topic if there is one, and a menu item only when no topic was listed.
void HelpMenuField::chooseFirst()
{
    // Copied before closing: once the menu is hidden the field is emptied, and update() then
    // clears both members.
    std::string topic = m_firstTopic;
    std::string item = m_firstItemAction;
    if (!topic.empty()) {
        close();
        if (m_showTopic)
            m_showTopic(topic);
        return;
    }
    GActionGroup* actions = m_view.actions();
    // Asked again because the item may have been disabled or removed since the results were built.
    if (item.empty() || !g_action_group_has_action(actions, item.c_str()) || !g_action_group_get_action_enabled(actions, item.c_str()))
        return;
    close();
    g_action_group_activate_action(actions, item.c_str(), nullptr);
}

void HelpMenuField::close()
{
    if (GtkPopover* menu = m_view.widgetMenu())
        gtk_popover_popdown(menu);
}

} // namespace quillmar
