/*
 * Shows a popover with a search entry above a list of results, one current popover to a host
 * widget. Opening creates a state that belongs to the popover and is passed to its signal
 * handlers. Edits rebuild the list, arrow keys move the selection while the focus stays in the
 * entry, and Return or a click chooses a row. Closing has two steps: the host forgets the popover
 * at once, so a new search can open another, and an idle later takes the old one off the host.
 */
#include "app/HelpSearchPopover.h"

#include "help/HelpMenuSearch.h"
#include "shell/Shell.h"

#include <string>
#include <vector>

namespace quillmar {

namespace {

// Keys for data attached to widgets: the state on the popover, the current popover on its host,
// and a result's index on its list row.
constexpr const char* stateKey = "quillmar-help-search";
constexpr const char* openPopoverKey = "quillmar-help-search-popover";
constexpr const char* rowIndexKey = "quillmar-result";
constexpr int popoverWidth = 420;
constexpr int resultsMaxHeight = 440;

// What a list row stands for: a topic by its title, or a menu item when isTopic is false. The item
// is held weakly, so a list of results does not keep alive an item that its menu has dropped.
struct ResultRow {
    bool isTopic = true;
    std::string topicTitle; // as written in the help file
    std::weak_ptr<MenuItem> item;
};

// Freed together with the popover's data under stateKey. The widget pointers hold no references;
// the popover's own tree keeps the inner widgets alive.
struct SearchState {
    GtkWidget* host = nullptr;
    GtkWidget* popover = nullptr;
    GtkWidget* entry = nullptr;
    GtkWidget* scroller = nullptr;
    GtkWidget* list = nullptr;
    GtkWidget* noResults = nullptr;
    // Kept so that detach() can disconnect the handler, which carries a pointer to this state.
    gulong hostDestroyHandler = 0;
    std::weak_ptr<Shell> shell;
    // Borrowed from the caller of open(), so it has to outlive the popover's searches.
    const HelpSearch* help = nullptr;
    std::shared_ptr<MenuBar> menuBar;
    // Entry i belongs to the list row whose rowIndexKey data is i; update() rebuilds both
    // together.
    std::vector<ResultRow> rows;
};

SearchState* stateOf(GtkWidget* popover)
{
    return static_cast<SearchState*>(g_object_get_data(G_OBJECT(popover), stateKey));
}

// Searches depth first, starting with the widget itself, and returns the first menu bar found or
// null.
GtkWidget* findMenuBar(GtkWidget* widget)
{
    if (GTK_IS_POPOVER_MENU_BAR(widget))
        return widget;
    for (GtkWidget* child = gtk_widget_get_first_child(widget); child; child = gtk_widget_get_next_sibling(child)) {
        if (GtkWidget* found = findMenuBar(child))
            return found;
    }
    return nullptr;
}

// The menu bar's item titled Help: its children are the items, each showing a label.
GtkWidget* helpMenuTitle(GtkWidget* menuBar)
{
    for (GtkWidget* item = gtk_widget_get_first_child(menuBar); item; item = gtk_widget_get_next_sibling(item)) {
        for (GtkWidget* child = gtk_widget_get_first_child(item); child; child = gtk_widget_get_next_sibling(child)) {
            if (GTK_IS_LABEL(child) && std::string(gtk_label_get_text(GTK_LABEL(child))) == "Help")
                return item;
        }
    }
    return nullptr;
}

// Under the Help menu's title when the window has a menu bar, else at the host's top right.
void pointAtHelpMenu(SearchState& state)
{
    // The fallback is a single pixel at the host's top, 48 in from its right edge: in a host 800
    // wide it lies at x = 752.
    GdkRectangle target { gtk_widget_get_width(state.host) - 48, 0, 1, 1 };
    GtkRoot* root = gtk_widget_get_root(state.host);
    GtkWidget* menuBar = root ? findMenuBar(GTK_WIDGET(root)) : nullptr;
    if (GtkWidget* help = menuBar ? helpMenuTitle(menuBar) : nullptr) {
        graphene_rect_t bounds;
        // The bounds are asked for in the host's coordinates because a popover points to a
        // rectangle in its parent's. If they cannot be computed, the fallback stays.
        if (gtk_widget_compute_bounds(help, state.host, &bounds)) {
            target = { static_cast<int>(bounds.origin.x), static_cast<int>(bounds.origin.y),
                static_cast<int>(bounds.size.width), static_cast<int>(bounds.size.height) };
        }
    }
    gtk_popover_set_pointing_to(GTK_POPOVER(state.popover), &target);
}

// Gives null for a null row or an index beyond the results. The pointer leads into state.rows and
// holds only until update() changes them.
const ResultRow* resultOf(SearchState& state, GtkListBoxRow* row)
{
    if (!row)
        return nullptr;
    auto index = GPOINTER_TO_SIZE(g_object_get_data(G_OBJECT(row), rowIndexKey));
    return index < state.rows.size() ? &state.rows[index] : nullptr;
}

GtkWidget* label(const std::string& text, const char* cssClass = nullptr)
{
    GtkWidget* widget = gtk_label_new(text.c_str());
    gtk_label_set_xalign(GTK_LABEL(widget), 0);
    // A long title is cut with an ellipsis instead of asking for more width than the popover has.
    gtk_label_set_ellipsize(GTK_LABEL(widget), PANGO_ELLIPSIZE_END);
    if (cssClass)
        gtk_widget_add_css_class(widget, cssClass);
    return widget;
}

GtkWidget* topicRow(const HelpTopic& topic)
{
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    gtk_box_append(GTK_BOX(box), gtk_image_new_from_icon_name("help-browser-symbolic"));
    gtk_box_append(GTK_BOX(box), label(topic.title));
    return box;
}

GtkWidget* menuItemRow(const MenuItemMatch& match)
{
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    GtkWidget* title = label(match.item->title());
    // The title takes the spare width, which pushes the menu path to the right edge.
    gtk_widget_set_hexpand(title, TRUE);
    gtk_box_append(GTK_BOX(box), title);
    gtk_box_append(GTK_BOX(box), label(match.menuPath, "dim-label"));
    return box;
}

// The list box calls this with a row and the one before it, null for the first. A header goes
// where the kind of result changes: for topic, topic, item, the first and third rows get one.
void addHeader(GtkListBoxRow* row, GtkListBoxRow* before, gpointer data)
{
    auto& state = *static_cast<SearchState*>(data);
    const ResultRow* result = resultOf(state, row);
    const ResultRow* previous = resultOf(state, before);
    if (!result || (previous && previous->isTopic == result->isTopic)) {
        // A row may still have a header from an earlier call, so it is removed explicitly.
        gtk_list_box_row_set_header(row, nullptr);
        return;
    }
    GtkWidget* header = label(result->isTopic ? "Help Topics" : "Menu Items", "quillmar-search-header");
    gtk_widget_add_css_class(header, "dim-label");
    gtk_widget_set_margin_start(header, 8);
    gtk_widget_set_margin_top(header, previous ? 8 : 4);
    gtk_widget_set_margin_bottom(header, 2);
    gtk_list_box_row_set_header(row, header);
}

// Scrolls just far enough to show the whole row. With a page of 440 at offset 0, a row from 450 to
// 480 moves the offset to 40; a row already in view moves nothing.
void scrollTo(SearchState& state, GtkWidget* row)
{
    graphene_rect_t bounds;
    if (!gtk_widget_compute_bounds(row, state.list, &bounds))
        return;
    GtkAdjustment* adjustment = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(state.scroller));
    gtk_adjustment_clamp_page(adjustment, bounds.origin.y, bounds.origin.y + bounds.size.height);
}

bool selectable(GtkListBoxRow* row)
{
    return gtk_list_box_row_get_selectable(row) && gtk_widget_get_sensitive(GTK_WIDGET(row));
}

// Selects the next selectable row in the direction (+1 down, -1 up), staying at the ends.
void move(SearchState& state, int direction)
{
    GtkListBoxRow* selected = gtk_list_box_get_selected_row(GTK_LIST_BOX(state.list));
    // Without a selection the index is -1: Down then starts at row 0, while Up starts at -2 and
    // the loop ends at once.
    int index = selected ? gtk_list_box_row_get_index(selected) : -1;
    for (int i = index + direction; i >= 0; i += direction) {
        GtkListBoxRow* row = gtk_list_box_get_row_at_index(GTK_LIST_BOX(state.list), i);
        if (!row)
            break;
        // Disabled rows are stepped over: from row 2, with row 3 greyed, Down selects row 4.
        if (selectable(row)) {
            gtk_list_box_select_row(GTK_LIST_BOX(state.list), row);
            scrollTo(state, GTK_WIDGET(row));
            return;
        }
    }
}

void update(SearchState& state)
{
    // The list is emptied before the results are, since removing a row can make the list box work
    // out headers again, and addHeader() looks rows up in state.rows.
    while (GtkWidget* child = gtk_widget_get_first_child(state.list))
        gtk_list_box_remove(GTK_LIST_BOX(state.list), child);
    state.rows.clear();

    std::string query = gtk_editable_get_text(GTK_EDITABLE(state.entry));
    HelpMenuResults results = HelpMenuSearch::find(*state.help, query, state.menuBar.get());
    GtkListBoxRow* first = nullptr;
    auto append = [&](GtkWidget* content, ResultRow result, bool enabled) {
        GtkWidget* row = gtk_list_box_row_new();
        gtk_list_box_row_set_child(GTK_LIST_BOX_ROW(row), content);
        gtk_widget_add_css_class(row, "quillmar-search-result");
        // The size before the push is the index the result is about to get. The result is stored
        // before the row joins the list, because the header function may then run for it and needs
        // to find it.
        g_object_set_data(G_OBJECT(row), rowIndexKey, GSIZE_TO_POINTER(state.rows.size()));
        state.rows.push_back(std::move(result));
        // Disabled menu items stay visible but greyed; neither the arrow keys nor a click can
        // choose them.
        if (!enabled) {
            gtk_list_box_row_set_selectable(GTK_LIST_BOX_ROW(row), FALSE);
            gtk_list_box_row_set_activatable(GTK_LIST_BOX_ROW(row), FALSE);
            gtk_widget_set_sensitive(row, FALSE);
        }
        gtk_list_box_append(GTK_LIST_BOX(state.list), row);
        // Return acts on the selected row, so the first enabled one is remembered and selected at
        // the end. Topics are added first and always enabled, so they come before menu items here.
        if (enabled && !first)
            first = GTK_LIST_BOX_ROW(row);
    };
    for (const auto& topic : results.topics)
        append(topicRow(topic), ResultRow { true, topic.title, {} }, true);
    for (const auto& match : results.menuItems)
        append(menuItemRow(match), ResultRow { false, {}, match.item }, match.item->isEnabled());

    bool any = !state.rows.empty();
    gtk_widget_set_visible(state.scroller, any);
    // Blank text shows no message: with no rows, "" and "  " leave the popover with just its
    // entry, while "xyz" brings up "No Results".
    gtk_widget_set_visible(state.noResults, !any && !query.empty() && query.find_first_not_of(" \t\r\n") != std::string::npos);
    if (first)
        gtk_list_box_select_row(GTK_LIST_BOX(state.list), first);
}

void choose(SearchState& state, GtkListBoxRow* row)
{
    const ResultRow* result = resultOf(state, row);
    if (!result || !selectable(row))
        return;
    // The result is copied and the shell locked before the popover closes, so that nothing after
    // the closing has to read the state or its rows.
    ResultRow chosen = *result;
    auto shell = state.shell.lock();
    gtk_popover_popdown(GTK_POPOVER(state.popover));
    if (chosen.isTopic) {
        if (shell)
            shell->showHelp(chosen.topicTitle);
    } else if (auto item = chosen.item.lock(); item && item->menu()) {
        // Only an item still in the bar: the menu could not run one that has left it.
        item->perform();
    }
}

void forget(SearchState& state)
{
    // Clears the host's entry only while it still names this popover. After "closed" a new popover
    // may already be registered there, and the later detach() of the old one must leave it alone.
    if (state.host && g_object_get_data(G_OBJECT(state.host), openPopoverKey) == state.popover)
        g_object_set_data(G_OBJECT(state.host), openPopoverKey, nullptr);
}

void detach(SearchState& state)
{
    // A null host marks a state already detached. The host can be destroyed between the closing
    // and its idle, and both of them call this.
    if (!state.host)
        return;
    forget(state);
    g_signal_handler_disconnect(state.host, state.hostDestroyHandler);
    if (gtk_widget_get_parent(state.popover))
        gtk_widget_unparent(state.popover);
    state.host = nullptr;
}

// Builds the widgets and records them in the state, without a parent or signal handlers. The
// list's header function receives the state's address, so the state must not move afterwards.
GtkWidget* createPopover(SearchState& state)
{
    GtkWidget* popover = gtk_popover_new();
    state.popover = popover;
    gtk_popover_set_position(GTK_POPOVER(popover), GTK_POS_BOTTOM);
    gtk_widget_add_css_class(popover, "quillmar-help-search");

    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
    gtk_widget_set_size_request(box, popoverWidth, -1);

    state.entry = gtk_search_entry_new();
    gtk_search_entry_set_key_capture_widget(GTK_SEARCH_ENTRY(state.entry), nullptr);
    g_object_set(state.entry, "placeholder-text", "Search Help", nullptr);
    gtk_box_append(GTK_BOX(box), state.entry);

    state.list = gtk_list_box_new();
    gtk_list_box_set_selection_mode(GTK_LIST_BOX(state.list), GTK_SELECTION_SINGLE);
    gtk_list_box_set_activate_on_single_click(GTK_LIST_BOX(state.list), TRUE);
    gtk_list_box_set_header_func(GTK_LIST_BOX(state.list), addHeader, &state, nullptr);
    // The field keeps the keyboard: the list is moved through from there.
    gtk_widget_set_focusable(state.list, FALSE);
    gtk_widget_add_css_class(state.list, "quillmar-search-results");

    state.scroller = gtk_scrolled_window_new();
    // No horizontal scrolling: rows have to fit the width. With the natural height passed on, the
    // list grows with its results up to resultsMaxHeight and scrolls from there.
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(state.scroller), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
    gtk_scrolled_window_set_propagate_natural_height(GTK_SCROLLED_WINDOW(state.scroller), TRUE);
    gtk_scrolled_window_set_max_content_height(GTK_SCROLLED_WINDOW(state.scroller), resultsMaxHeight);
    gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(state.scroller), state.list);
    gtk_widget_set_visible(state.scroller, FALSE);
    gtk_box_append(GTK_BOX(box), state.scroller);

    state.noResults = label("No Results", "dim-label");
    gtk_widget_set_halign(state.noResults, GTK_ALIGN_CENTER);
    gtk_widget_set_margin_top(state.noResults, 6);
    gtk_widget_set_margin_bottom(state.noResults, 6);
    gtk_widget_set_visible(state.noResults, FALSE);
    gtk_box_append(GTK_BOX(box), state.noResults);

    gtk_popover_set_child(GTK_POPOVER(popover), box);
    return popover;
}

// Needs the host and all widgets of the state set, since it connects to each of them.
void connectSignals(SearchState& state)
{
    g_signal_connect(state.entry, "changed", G_CALLBACK(+[](GtkEditable*, gpointer data) {
        update(*static_cast<SearchState*>(data));
    }), &state);
    g_signal_connect(state.entry, "activate", G_CALLBACK(+[](GtkSearchEntry*, gpointer data) {
        auto& state = *static_cast<SearchState*>(data);
        choose(state, gtk_list_box_get_selected_row(GTK_LIST_BOX(state.list)));
    }), &state);
    g_signal_connect(state.entry, "stop-search", G_CALLBACK(+[](GtkSearchEntry*, gpointer data) {
        gtk_popover_popdown(GTK_POPOVER(static_cast<SearchState*>(data)->popover));
    }), &state);
    g_signal_connect(state.list, "row-activated", G_CALLBACK(+[](GtkListBox*, GtkListBoxRow* row, gpointer data) {
        choose(*static_cast<SearchState*>(data), row);
    }), &state);

    GtkEventController* keys = gtk_event_controller_key_new();
    // The capture phase sees the arrow keys before the text widget inside the entry can use them.
    // They count as handled even when the selection has nowhere to go.
    gtk_event_controller_set_propagation_phase(keys, GTK_PHASE_CAPTURE);
    g_signal_connect(keys, "key-pressed", G_CALLBACK(+[](GtkEventControllerKey*, guint key, guint, GdkModifierType, gpointer data) -> gboolean {
        auto& state = *static_cast<SearchState*>(data);
        switch (key) {
        case GDK_KEY_Down:
        case GDK_KEY_KP_Down:
            move(state, +1);
            return TRUE;
        case GDK_KEY_Up:
        case GDK_KEY_KP_Up:
            move(state, -1);
            return TRUE;
        default:
            return FALSE;
        }
    }), &state);
    gtk_widget_add_controller(state.entry, keys);

    // Closed by a choice, Escape or a click elsewhere: let go of it once the closing is over.
    g_signal_connect(state.popover, "closed", G_CALLBACK(+[](GtkPopover* popover, gpointer data) {
        // A new search opens a new popover from now on.
        forget(*static_cast<SearchState*>(data));
        // This reference keeps the popover, and with it the state, until the idle has run, even if
        // the host lets go of it earlier.
        g_object_ref(popover);
        g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, [](gpointer data) -> gboolean {
            auto* popover = GTK_WIDGET(data);
            if (SearchState* state = stateOf(popover))
                detach(*state);
            g_object_unref(popover);
            return G_SOURCE_REMOVE;
        }, popover, nullptr);
    }), &state);
    state.hostDestroyHandler = g_signal_connect(state.host, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
        detach(*static_cast<SearchState*>(data));
    }), &state);
}

} // namespace

GtkWidget* HelpSearchPopover::open(GtkWidget* host, std::shared_ptr<Shell> shell, const HelpSearch& help, std::shared_ptr<MenuBar> menuBar)
{
    // A popover that is already current is reused: it gets the focus back, and the shell, help and
    // menu bar passed this time are ignored.
    if (GtkWidget* open = current(host)) {
        gtk_widget_grab_focus(stateOf(open)->entry);
        return open;
    }

    auto* state = new SearchState;
    state->host = host;
    state->shell = shell;
    state->help = &help;
    state->menuBar = std::move(menuBar);

    GtkWidget* popover = createPopover(*state);
    // From here the popover owns the state, and the destroy notify deletes it along with the
    // popover's data.
    g_object_set_data_full(G_OBJECT(popover), stateKey, state, [](gpointer data) { delete static_cast<SearchState*>(data); });
    // Parenting takes over the popover's floating reference, so the host holds it until detach()
    // unparents it.
    gtk_widget_set_parent(popover, host);
    g_object_set_data(G_OBJECT(host), openPopoverKey, popover);
    connectSignals(*state);
    // Done after parenting, as the position is given in the host's coordinates.
    pointAtHelpMenu(*state);

    gtk_popover_popup(GTK_POPOVER(popover));
    gtk_widget_grab_focus(state->entry);
    return popover;
}

// Null from the moment a popover reports "closed", even though it stays attached to the host until
// the idle runs.
GtkWidget* HelpSearchPopover::current(GtkWidget* host)
{
    return static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(host), openPopoverKey));
}

} // namespace quillmar
