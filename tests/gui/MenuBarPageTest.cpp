// The menu bar of the running application over the bundled page, served by the bundled relay
// with its simulated printer: the page's reports show in the rendered items, and choosing an
// item or pressing its shortcut runs the command in the page.

#include "DrawnMenus.h"
#include "InProcessApplication.h"
#include "KeyPresses.h"
#include "WebViewTestSupport.h"

#include "app/AppDelegate.h"
#include "app/MenuBarView.h"
#include "menus/MenuBar.h"
#include "shell/Shell.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

using namespace quillmar;
using namespace quillmar::testing;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

struct RunningMenuBar : InProcessApplication {
    void SetUp() override
    {
        InProcessApplication::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(runUntil([&] { return !delegate->shell()->commands().state().empty(); }, 40s))
            << "the bundled page did not report its commands";
        // Every run of a page command is noted in the page.
        evaluate(view(), "window.__runs = []; const run = window.__quillmar.run;"
                         "window.__quillmar.run = (id) => { window.__runs.push(id); return run(id); }; 0");
    }

    WebKitWebView* view()
    {
        auto page = delegate->shell()->pageView();
        auto* host = dynamic_cast<WebViewHost*>(page.get());
        return host ? host->view() : nullptr;
    }

    std::shared_ptr<MenuItem> item(const std::string& id)
    {
        std::shared_ptr<MenuItem> found;
        MenuBar::forEachItem(*delegate->menuBar()->mainMenu(), [&](MenuItem& item, int) {
            if (!found && item.identifier() == id)
                found = item.shared_from_this();
        });
        EXPECT_TRUE(found) << id;
        return found;
    }

    // The action of the rendered item, without the group prefix.
    std::string action(const std::string& id)
    {
        auto name = delegate->menuBarView()->actionName(*item(id));
        return name ? name->substr(std::string(MenuBarView::actionPrefix).size() + 1) : "";
    }

    bool renderedEnabled(const std::string& id)
    {
        return g_action_group_get_action_enabled(delegate->menuBarView()->actions(), action(id).c_str());
    }

    // Absent for a plain item, else the check mark.
    std::optional<bool> renderedMark(const std::string& id)
    {
        GVariant* state = g_action_group_get_action_state(delegate->menuBarView()->actions(), action(id).c_str());
        if (!state)
            return std::nullopt;
        bool on = g_variant_get_boolean(state);
        g_variant_unref(state);
        return on;
    }

    // The label the GTK menu shows for the item.
    std::string renderedLabel(const std::string& id)
    {
        std::string wanted = std::string(MenuBarView::actionPrefix) + "." + action(id);
        std::string label;
        std::function<void(GMenuModel*)> walk = [&](GMenuModel* model) {
            for (int i = 0; i < g_menu_model_get_n_items(model) && label.empty(); ++i) {
                char* value = nullptr;
                if (g_menu_model_get_item_attribute(model, i, G_MENU_ATTRIBUTE_ACTION, "s", &value) && wanted == value) {
                    char* text = nullptr;
                    g_menu_model_get_item_attribute(model, i, G_MENU_ATTRIBUTE_LABEL, "s", &text);
                    label = text ? text : "";
                    g_free(text);
                }
                g_free(value);
                for (const char* link : { G_MENU_LINK_SECTION, G_MENU_LINK_SUBMENU }) {
                    if (GMenuModel* child = g_menu_model_get_item_link(model, i, link)) {
                        walk(child);
                        g_object_unref(child);
                    }
                }
            }
        };
        walk(delegate->menuBarView()->model());
        return label;
    }

    json runs() { return evaluate(view(), "window.__runs"); }
    bool ran(const std::string& id)
    {
        json list = runs();
        return std::find(list.begin(), list.end(), id) != list.end();
    }
};

TEST_F(RunningMenuBar, PageReportsChangeTheRenderedItems)
{
    // A report's check mark, and a click that leaves the mark to the page's next report.
    ASSERT_EQ(renderedMark("view.compact"), false);
    EXPECT_TRUE(renderedEnabled("view.compact"));
    g_action_group_activate_action(delegate->menuBarView()->actions(), action("view.compact").c_str(), nullptr);
    EXPECT_TRUE(runUntil([&] { return renderedMark("view.compact") == true; }, 10s));
    EXPECT_EQ(runs(), json::array({ "view.compact" }));

    // Opening the sample selects it: Start Print is retitled, Download is enabled.
    EXPECT_FALSE(renderedEnabled("file.download"));
    EXPECT_EQ(renderedLabel("make.start"), "Start Print");
    ASSERT_TRUE(item("file.sample")->perform());
    EXPECT_TRUE(runUntil([&] { return renderedEnabled("file.download"); }, 15s));
    EXPECT_TRUE(runUntil([&] { return renderedLabel("make.start").rfind("Print “", 0) == 0; }, 15s)) << renderedLabel("make.start");
}

TEST_F(RunningMenuBar, ChoosingARowOfAnOpenMenuRunsItsCommand)
{
    // As a click or Return chooses a row: the row closes its menu, then runs its action.
    const std::string title = item("view.files")->title();
    GtkWidget* row = nullptr;
    for (GtkWidget* menu : findAll(delegate->menuBarView()->widget(), GTK_TYPE_POPOVER_MENU)) {
        gtk_popover_popup(GTK_POPOVER(menu));
        runFor(100ms);
        for (GtkWidget* button : findAll(menu, g_type_from_name("GtkModelButton"))) {
            char* text = nullptr;
            g_object_get(button, "text", &text, nullptr);
            if (text && title == text)
                row = button;
            g_free(text);
        }
        if (row)
            break;
        gtk_popover_popdown(GTK_POPOVER(menu));
    }
    ASSERT_TRUE(row) << "no open menu shows " << title;
    gtk_widget_activate(row);
    EXPECT_TRUE(runUntil([&] { return ran("view.files"); }, 10s)) << runs();
}

TEST_F(RunningMenuBar, ShortcutsRunCommandsWhileThePageHasFocus)
{
    gtk_widget_grab_focus(GTK_WIDGET(view()));
    ASSERT_TRUE(pressKeys("Quillmar", "ctrl+2"));
    EXPECT_TRUE(runUntil([&] { return renderedMark("view.files") == true; }, 10s));
    EXPECT_TRUE(ran("view.files"));

    // Pause Print is disabled while nothing prints: its shortcut runs nothing.
    ASSERT_FALSE(renderedEnabled("make.pause"));
    ASSERT_TRUE(pressKeys("Quillmar", "ctrl+alt+p"));
    runFor(500ms);
    EXPECT_FALSE(ran("make.pause")) << runs();
}

TEST_F(RunningMenuBar, APageTextFieldKeepsItsKeys)
{
    // With a file selected, the bare Delete key is the enabled shortcut of Edit ▸ Delete.
    ASSERT_TRUE(item("file.sample")->perform());
    ASSERT_TRUE(runUntil([&] { return renderedEnabled("edit.delete"); }, 15s));
    ASSERT_TRUE(item("view.console")->perform());
    ASSERT_TRUE(runUntil([&] { return evaluate(view(), "document.getElementById('console-input').offsetParent !== null") == true; }, 10s));
    evaluate(view(), "document.getElementById('console-input').focus(); window.__runs = []; 0");
    gtk_widget_grab_focus(GTK_WIDGET(view()));

    ASSERT_TRUE(pressKeys("Quillmar", "d e l BackSpace d"));
    EXPECT_TRUE(runUntil([&] { return evaluate(view(), "document.getElementById('console-input').value") == "ded"; }, 5s))
        << evaluate(view(), "document.getElementById('console-input').value");
    EXPECT_EQ(runs(), json::array());
}

// Every menu as the user sees it, opened three times in a row by a click on its title and by
// the keyboard, with page reports in between and while it is open.
TEST_F(RunningMenuBar, EveryMenuIsDrawnCompleteEachTimeItOpens)
{
    auto menus = barMenus(delegate->menuBarView()->widget());
    ASSERT_GE(menus.size(), 6u);
    bool compact = renderedMark("view.compact").value_or(false);
    auto report = [&] {
        compact = !compact;
        ASSERT_TRUE(item("view.compact")->perform());
        ASSERT_TRUE(runUntil([&] { return renderedMark("view.compact") == compact; }, 10s));
    };
    auto isOpen = [](GtkPopover* menu) { return gtk_widget_get_mapped(GTK_WIDGET(menu)); };
    // Closed, and the bar's titles take the pointer again (the hover guard gives them back on
    // the idle after the last menu closes): only then is a click on a title a user's click.
    auto titlesTakeThePointer = [&] {
        GtkWidget* bar = delegate->menuBarView()->widget();
        for (GtkWidget* title = gtk_widget_get_first_child(bar); title; title = gtk_widget_get_next_sibling(title)) {
            if (!gtk_widget_get_can_target(title))
                return false;
        }
        return true;
    };
    auto closed = [&](GtkPopover* menu) { return runUntil([&] { return !isOpen(menu) && titlesTakeThePointer(); }, 5s); };
    // The menus and submenus open now: each key below is seen once they change.
    auto openMenus = [&] {
        std::vector<GtkWidget*> open;
        for (GtkWidget* popover : findAll(delegate->menuBarView()->widget(), GTK_TYPE_POPOVER)) {
            if (gtk_widget_get_mapped(popover))
                open.push_back(popover);
        }
        return open;
    };
    auto focusIn = [&](GtkPopover* menu) {
        GtkWidget* focus = gtk_root_get_focus(GTK_ROOT(delegate->window()));
        return focus && gtk_widget_is_ancestor(focus, GTK_WIDGET(menu));
    };
    gtk_widget_grab_focus(GTK_WIDGET(view()));

    for (int round = 1; round <= 3; ++round) {
        for (std::size_t i = 0; i < menus.size(); ++i) {
            GtkPopover* menu = menus[i];
            SCOPED_TRACE(menuTitle(menu) + ", round " + std::to_string(round));

            ASSERT_TRUE(clickOn("Quillmar", gtk_widget_get_parent(GTK_WIDGET(menu)), [&] { return isOpen(menu); }))
                << "a click on its title did not open it";
            EXPECT_TRUE(runUntil([&] { return drawnProblem(menu).empty(); }, 5s)) << "clicked: " << drawnProblem(menu);
            report();
            EXPECT_TRUE(runUntil([&] { return drawnProblem(menu).empty(); }, 5s)) << "report while open: " << drawnProblem(menu);
            ASSERT_TRUE(pressKeys("Quillmar", "Escape", [&] { return !isOpen(menu); }));
            ASSERT_TRUE(closed(menu));

            // A key at a time, as a user presses them, with the pointer still resting on the
            // title it clicked; the next key once the last one has opened or moved a menu.
            // Right on a row with a submenu opens the submenu first.
            ASSERT_TRUE(pressKeys("Quillmar", "F10", [&] { return !openMenus().empty(); })) << "F10 opened no menu";
            for (std::size_t presses = 0; !isOpen(menu) && presses < 2 * menus.size(); ++presses) {
                auto before = openMenus();
                ASSERT_TRUE(pressKeys("Quillmar", "Right", [&] {
                    auto now = openMenus();
                    return !now.empty() && now != before;
                })) << "Right opened nothing else";
            }
            pressKeys("Quillmar", "Down", [&] { return focusIn(menu); }); // told below when it does not
            EXPECT_TRUE(runUntil([&] { return drawnProblem(menu).empty(); }, 5s)) << "by keyboard: " << drawnProblem(menu);
            GtkWidget* focus = gtk_root_get_focus(GTK_ROOT(delegate->window()));
            EXPECT_TRUE(focusIn(menu)) << "Down leaves the focus in " << (focus ? G_OBJECT_TYPE_NAME(focus) : "nothing");
            ASSERT_TRUE(pressKeys("Quillmar", "Escape", [&] { return !isOpen(menu); }));
            ASSERT_TRUE(closed(menu));
        }
        report();
    }
}

// F10 opens the first menu with its first row chosen; Right, Down, Down and Return run the
// third row that can run of the second menu.
TEST_F(RunningMenuBar, TheKeyboardWalkRunsTheChosenRow)
{
    std::vector<std::shared_ptr<Menu>> menus;
    for (const auto& entry : delegate->menuBar()->mainMenu()->items()) {
        if (entry->submenu() && !entry->isHidden())
            menus.push_back(entry->submenu());
    }
    ASSERT_GE(menus.size(), 2u);
    std::vector<std::shared_ptr<MenuItem>> runnable;
    for (const auto& row : menus[1]->items()) {
        if (!row->isHidden() && !row->isSeparator() && !row->submenu() && row->isEnabled())
            runnable.push_back(row);
    }
    ASSERT_GE(runnable.size(), 3u);
    const std::shared_ptr<MenuItem>& chosen = runnable[2];

    gtk_widget_grab_focus(GTK_WIDGET(view()));
    for (const char* key : { "F10", "Right", "Down", "Down" })
        ASSERT_TRUE(pressKeys("Quillmar", key));
    GtkWidget* focus = gtk_root_get_focus(GTK_ROOT(delegate->window()));
    ASSERT_TRUE(focus && G_TYPE_CHECK_INSTANCE_TYPE(focus, g_type_from_name("GtkModelButton")))
        << "the focus is in " << (focus ? G_OBJECT_TYPE_NAME(focus) : "nothing");
    char* text = nullptr;
    g_object_get(focus, "text", &text, nullptr);
    EXPECT_EQ(std::string(text ? text : ""), chosen->title());
    g_free(text);
    ASSERT_TRUE(pressKeys("Quillmar", "Return"));
    EXPECT_TRUE(runUntil([&] { return ran(chosen->identifier()); }, 10s)) << chosen->identifier() << " did not run: " << runs();
}

// The page has the keys from the start; once a menu opened from the keyboard closes, with a row
// chosen or not, they go back to it: a dialog the row opened in the page answers Escape.
TEST_F(RunningMenuBar, TheKeysGoBackToThePageWhenAMenuCloses)
{
    GtkWidget* page = GTK_WIDGET(view());
    auto focusInPage = [&] {
        GtkWidget* focus = gtk_root_get_focus(GTK_ROOT(delegate->window()));
        return focus && (focus == page || gtk_widget_is_ancestor(focus, page));
    };
    GtkWidget* first = gtk_root_get_focus(GTK_ROOT(delegate->window()));
    EXPECT_TRUE(focusInPage()) << "at the start the focus is in " << (first ? G_OBJECT_TYPE_NAME(first) : "nothing");
    for (const char* closing : { "Escape", "Return" }) {
        SCOPED_TRACE(closing);
        gtk_widget_grab_focus(page);
        ASSERT_TRUE(pressKeys("Quillmar", "F10"));
        ASSERT_TRUE(pressKeys("Quillmar", closing));
        GtkWidget* focus = gtk_root_get_focus(GTK_ROOT(delegate->window()));
        EXPECT_TRUE(runUntil(focusInPage, 5s)) << "the focus is in " << (focus ? G_OBJECT_TYPE_NAME(focus) : "nothing");
    }
    // Return chose the first menu's first row, About, whose dialog Escape closes.
    ASSERT_TRUE(runUntil([&] { return evaluate(view(), "document.getElementById('about-dialog').open") == true; }, 5s));
    ASSERT_TRUE(pressKeys("Quillmar", "Escape"));
    EXPECT_TRUE(runUntil([&] { return evaluate(view(), "document.getElementById('about-dialog').open") == false; }, 5s));
}

TEST_F(RunningMenuBar, F10OpensTheMenuBar)
{
    gtk_widget_grab_focus(GTK_WIDGET(view()));
    GtkWidget* bar = delegate->menuBarView()->widget();
    auto openPopovers = [&] {
        int open = 0;
        for (GtkWidget* popover : findAll(bar, GTK_TYPE_POPOVER))
            open += gtk_widget_get_mapped(popover) ? 1 : 0;
        return open;
    };
    ASSERT_EQ(openPopovers(), 0);
    ASSERT_TRUE(pressKeys("Quillmar", "F10"));
    EXPECT_TRUE(runUntil([&] { return openPopovers() == 1; }, 5s));
    pressKeys("Quillmar", "Escape");
}

} // namespace
