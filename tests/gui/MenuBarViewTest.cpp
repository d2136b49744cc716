// The menu model rendered with GTK, without a page: what is rendered, what changes in place,
// which item a shared shortcut belongs to, and real key presses against a focused text field.

#include "GuiTestSupport.h"
#include "KeyPresses.h"

#include "app/MenuBarView.h"

#include <gtest/gtest.h>

#include <optional>

using namespace quillmar;
using namespace quillmar::testing;
using namespace std::chrono_literals;

namespace {

// Empty both when the attribute is absent and when it is not a string. The "s" format hands out a
// copy, freed here.
std::string stringAttribute(GMenuModel* model, int index, const char* name)
{
    char* value = nullptr;
    if (!g_menu_model_get_item_attribute(model, index, name, "s", &value))
        return {};
    std::string text = value;
    g_free(value);
    return text;
}

// A menu as text: its sections joined by "|", each row "label[accel]" or "label>".
std::string describe(GMenuModel* menu)
{
    // Expects every entry of `menu` to be a section link. An empty section after a filled one
    // would leave a stray "|", so comparing this text also checks that doubled and trailing
    // separators make no section.
    std::string text;
    for (int s = 0; s < g_menu_model_get_n_items(menu); ++s) {
        GMenuModel* section = g_menu_model_get_item_link(menu, s, G_MENU_LINK_SECTION);
        if (!text.empty())
            text += " | ";
        for (int i = 0; i < g_menu_model_get_n_items(section); ++i) {
            if (i)
                text += ", ";
            text += stringAttribute(section, i, G_MENU_ATTRIBUTE_LABEL);
            // Only the presence of a submenu is noted, not its rows. Each link fetched is a new
            // reference to release.
            if (GMenuModel* sub = g_menu_model_get_item_link(section, i, G_MENU_LINK_SUBMENU)) {
                text += ">";
                g_object_unref(sub);
            }
            if (auto accel = stringAttribute(section, i, "accel"); !accel.empty())
                text += "[" + accel + "]";
        }
        g_object_unref(section);
    }
    return text;
}

// The caller owns the returned reference and must unref it.
GMenuModel* topMenu(MenuBarView& view, int index)
{
    return g_menu_model_get_item_link(view.model(), index, G_MENU_LINK_SUBMENU);
}

// Two items that compete for one shortcut, a hidden one and a submenu, rendered by a view made
// last, over the finished menu. Members are initialized in the order declared, so `bar` must stay
// above `menu`.
struct Rendered : ::testing::Test {
    GtkWindow* window = GTK_WINDOW(gtk_window_new());
    std::shared_ptr<MenuBar> bar = MenuBar::create();
    std::shared_ptr<Menu> menu = bar->addMenu("Make");
    int runsA = 0, runsB = 0;
    // GTK reads a single underscore in a label as a mnemonic mark, so this title has to be
    // rendered as "Start__Print".
    std::shared_ptr<MenuItem> a = MenuItem::create("Start_Print", "a:", [this] { ++runsA; });
    std::shared_ptr<MenuItem> b = MenuItem::create("Begin", "b:", [this] { ++runsB; });
    std::shared_ptr<MenuItem> hidden = MenuItem::create("Hidden", "h:");
    std::shared_ptr<Menu> sub = Menu::create("More");
    std::unique_ptr<MenuBarView> view;

    void SetUp() override
    {
        a->setKeyEquivalent("o", Modifier::command);
        b->setKeyEquivalent("o", Modifier::control); // the same keys on this desktop
        hidden->setHidden(true);
        hidden->setKeyEquivalent("h", Modifier::command);
        sub->addItem(MenuItem::create("Deep", "d:"));
        // Separators lead, double up and trail on purpose: of these eight entries only two
        // sections should come out, `a` alone, then `b` and More.
        for (auto item : { MenuItem::separator(), a, MenuItem::separator(), MenuItem::separator(), b, hidden,
                 MenuItem::withSubmenu("More", sub), MenuItem::separator() })
            menu->addItem(item);
        view = MenuBarView::create(window, bar);
    }

    void TearDown() override
    {
        // The view was made on this window, so it goes while the window still exists.
        view.reset();
        gtk_window_destroy(window);
    }

    // Cuts the five characters of the group prefix and its dot, because the action group knows
    // bare names only. Throws for an item without an action, such as a hidden one.
    std::string action(const MenuItem& item) { return view->actionName(item).value().substr(5); }
};

// `a` and `b` ask for the same keys; the first visible one in menu order gets them, and the other
// is rendered without an accelerator.
TEST_F(Rendered, SeparatorsHiddenItemsAndSharedShortcuts)
{
    GMenuModel* make = topMenu(*view, 0);
    EXPECT_EQ(stringAttribute(view->model(), 0, G_MENU_ATTRIBUTE_LABEL), "Make");
    EXPECT_EQ(describe(make), "Start__Print[<Control>o] | Begin, More>");
    EXPECT_FALSE(view->actionName(*hidden));
    EXPECT_EQ(view->accelerator(*b), "");

    // Once the first owner is hidden, the shortcut passes to the next.
    a->setHidden(true);
    // `make` was fetched before the change, so this also shows that the existing model is updated,
    // not replaced. The section that held only `a` is gone.
    EXPECT_EQ(describe(make), "Begin[<Control>o], More>");
    EXPECT_EQ(view->accelerator(*b), "<Control>o");
    g_object_unref(make);
}

// Counts the change signals at three levels, the bar, the menu and its second section, to show
// that a new title touches a single row.
TEST_F(Rendered, ReportsChangeOnlyWhatChanged)
{
    GMenuModel* make = topMenu(*view, 0);
    GMenuModel* second = g_menu_model_get_item_link(make, 1, G_MENU_LINK_SECTION);
    int barChanges = 0, menuChanges = 0;
    std::vector<std::tuple<int, int, int>> sectionChanges;
    // The unary plus turns the lambda into the plain function pointer that G_CALLBACK can cast;
    // the swapped connection passes the counter as its first argument.
    g_signal_connect_swapped(view->model(), "items-changed", G_CALLBACK(+[](int* count) { ++*count; }), &barChanges);
    g_signal_connect_swapped(make, "items-changed", G_CALLBACK(+[](int* count) { ++*count; }), &menuChanges);
    using Record = void (*)(GMenuModel*, int, int, int, gpointer);
    Record record = [](GMenuModel*, int position, int removed, int added, gpointer data) {
        static_cast<std::vector<std::tuple<int, int, int>>*>(data)->emplace_back(position, removed, added);
    };
    g_signal_connect(second, "items-changed", G_CALLBACK(record), &sectionChanges);

    // Four changes in one update: the title belongs to the row in the model, while the enabled
    // state and check mark are read from the action group below.
    bar->update([&] {
        b->setTitle("Print “cube”");
        b->setEnabled(false);
        a->setCheckable(true);
        a->setOn(true);
    });
    EXPECT_EQ(barChanges, 0);
    EXPECT_EQ(menuChanges, 0);
    // `b` is row 0 of the second section. Its new title shows as one removal, (0, 1, 0), and one
    // insertion, (0, 0, 1); disabling it adds no further signal.
    EXPECT_EQ(sectionChanges, (std::vector<std::tuple<int, int, int>> { { 0, 1, 0 }, { 0, 0, 1 } }));
    EXPECT_EQ(describe(make), "Start__Print[<Control>o] | Print “cube”, More>");

    GActionGroup* actions = view->actions();
    EXPECT_FALSE(g_action_group_get_action_enabled(actions, action(*b).c_str()));
    GVariant* state = g_action_group_get_action_state(actions, action(*a).c_str());
    ASSERT_NE(state, nullptr) << "a checkable item has a stateful action";
    EXPECT_TRUE(g_variant_get_boolean(state));
    g_variant_unref(state);

    // Choosing runs the item and leaves its check mark alone.
    g_action_group_activate_action(actions, action(*a).c_str(), nullptr);
    EXPECT_EQ(runsA, 1);
    // A GSimpleAction with boolean state and no activate handler toggles itself, so an unchanged
    // mark is worth checking.
    state = g_action_group_get_action_state(actions, action(*a).c_str());
    EXPECT_TRUE(g_variant_get_boolean(state));
    g_variant_unref(state);

    // Plain again: the action loses its state.
    a->setCheckable(false);
    EXPECT_EQ(g_action_group_get_action_state(actions, action(*a).c_str()), nullptr);
    g_object_unref(second);
    g_object_unref(make);
}

// A closed menu does not follow the actions; the open one does, and one that opens shows
// the items as they are then.
TEST_F(Rendered, MenusShowTheItemsStateWhenOpenAndWhileOpen)
{
    gtk_window_set_child(window, view->widget());
    gtk_window_present(window);
    runFor(100ms);
    // The bar has a single menu, so the first popover found is taken to be it.
    auto popovers = findAll(view->widget(), GTK_TYPE_POPOVER);
    ASSERT_FALSE(popovers.empty());
    GtkPopover* make = GTK_POPOVER(popovers.front());
    // Empty when no row reads "Begin". An empty optional equals neither true nor false, so a
    // missing row cannot pass for a disabled one in the waits below. The button type is private to
    // GTK and is therefore looked up by name.
    auto beginSensitive = [&] {
        for (GtkWidget* button : findAll(GTK_WIDGET(make), g_type_from_name("GtkModelButton"))) {
            char* text = nullptr;
            g_object_get(button, "text", &text, nullptr);
            bool isBegin = text && std::string(text) == "Begin";
            g_free(text);
            if (isBegin)
                return std::optional<bool>(gtk_widget_is_sensitive(button));
        }
        return std::optional<bool>();
    };

    // Changed while the menu is closed, so the row can only be right if opening brings it up to
    // date.
    b->setEnabled(false);
    gtk_popover_popup(make);
    EXPECT_TRUE(runUntil([&] { return beginSensitive() == false; }, 5s)) << "opened after the change";
    b->setEnabled(true);
    EXPECT_TRUE(runUntil([&] { return beginSensitive() == true; }, 5s)) << "changed while open";
    gtk_popover_popdown(make);
    // Lets the closing finish, so that the next change meets a closed menu.
    runFor(50ms);
    b->setEnabled(false);
    gtk_popover_popup(make);
    EXPECT_TRUE(runUntil([&] { return beginSensitive() == false; }, 5s)) << "opened again after a change";
    gtk_popover_popdown(make);
}

TEST(MenuShortcuts, MapCatalogModifiersToTheDesktop)
{
    struct Case {
        const char* key;
        ModifierMask modifiers;
        const char* expected; // empty: no shortcut
    };
    // Command and control both become Control, and option becomes Alt. A capital "O" gains Shift,
    // punctuation takes its key name, as "?" becomes "question", and an empty or unknown key gives
    // no shortcut.
    for (const Case& c : std::initializer_list<Case> {
             { "o", Modifier::command | Modifier::shift, "<Shift><Control>o" },
             { "k", 0, "k" },
             { MenuKey::backspace, Modifier::command, "<Control>Delete" },
             { "x", Modifier::control | Modifier::option | Modifier::shift, "<Shift><Control><Alt>x" },
             { "?", Modifier::command, "<Control>question" },
             { ".", Modifier::command, "<Control>period" },
             { "O", Modifier::command, "<Shift><Control>o" },
             { MenuKey::fullScreen, 0, "F11" },
             { "", Modifier::command, "" },
             { "nonsense", 0, "" } }) {
        // Without a shortcut `name` stays empty and matches the empty expectation.
        auto shortcut = MenuBarView::gtkShortcut(c.key, c.modifiers);
        std::string name;
        if (shortcut) {
            char* text = gtk_accelerator_name(shortcut->first, shortcut->second);
            name = text;
            g_free(text);
        }
        EXPECT_EQ(name, c.expected) << c.key;
    }
}

// Keys typed into a focused text field stay there; elsewhere they run the items.
TEST(MenuShortcuts, ReachItemsButNeverTakeKeysFromATextField)
{
    GtkWindow* window = GTK_WINDOW(gtk_window_new());
    // pressKeys finds the window by this exact title.
    gtk_window_set_title(window, "Shortcut Test");
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    GtkWidget* entry = gtk_entry_new();
    GtkWidget* button = gtk_button_new_with_label("Elsewhere");
    gtk_box_append(GTK_BOX(box), entry);
    gtk_box_append(GTK_BOX(box), button);
    gtk_window_set_child(window, box);

    auto bar = MenuBar::create();
    auto menu = bar->addMenu("Edit");
    int duplicates = 0, deletes = 0, disabledRuns = 0;
    auto duplicate = MenuItem::create("Duplicate", "d:", [&] { ++duplicates; });
    // Bare keys, without a modifier, are the ones that would clash with typing.
    duplicate->setKeyEquivalent("d", 0);
    auto remove = MenuItem::create("Delete", "del:", [&] { ++deletes; });
    remove->setKeyEquivalent(MenuKey::backspace, 0);
    auto disabled = MenuItem::create("Pause", "p:", [&] { ++disabledRuns; });
    disabled->setKeyEquivalent("p", Modifier::command);
    disabled->setEnabled(false);
    for (auto item : { duplicate, remove, disabled })
        menu->addItem(item);
    // The view's widget is never put in the window: the shortcuts must work from the window alone.
    auto view = MenuBarView::create(window, bar);
    gtk_window_present(window);
    // xdotool searches visible windows only, so keys have to wait for the mapping.
    ASSERT_TRUE(runUntil([&] { return gtk_widget_get_mapped(GTK_WIDGET(window)); }, 10s));

    gtk_widget_grab_focus(entry);
    // Step by step: "add", BackSpace leaves "ad", x makes "adx", Left steps before the x and
    // Delete removes it, leaving "ad". Both delete keys thus edit the text.
    ASSERT_TRUE(pressKeys("Shortcut Test", "a d d BackSpace x Left Delete"));
    EXPECT_STREQ(gtk_editable_get_text(GTK_EDITABLE(entry)), "ad");
    // Without a condition to wait for, pressKeys runs the main context a little longer, so a key
    // that reached an item would have been counted by now.
    EXPECT_EQ(duplicates, 0);
    EXPECT_EQ(deletes, 0);

    // The delete shortcut answers to both delete keys.
    gtk_widget_grab_focus(button);
    // The button has no use for these keys: d duplicates once, BackSpace and Delete each delete
    // once, and ctrl+p meets a disabled item and runs nothing.
    ASSERT_TRUE(pressKeys("Shortcut Test", "d BackSpace Delete ctrl+p"));
    EXPECT_EQ(duplicates, 1);
    EXPECT_EQ(deletes, 2);
    EXPECT_EQ(disabledRuns, 0);

    view.reset();
    gtk_window_destroy(window);
}

} // namespace
