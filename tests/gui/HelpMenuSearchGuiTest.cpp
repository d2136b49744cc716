// The Help menu's search in the running application, driven from the keyboard the way a person
// would (keys through xdotool): the bundled help topics, the bundled page, the window's menu bar.

#include "InProcessApplication.h"
#include "WebViewTestSupport.h"

#include "app/HelpMenuField.h"
#include "app/MenuBarView.h"
#include "menus/MenuBar.h"

#include <gdk/x11/gdkx.h>

#include <functional>

using namespace quillmar;
using namespace quillmar::testing;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

struct HelpMenuSearch : InProcessApplication {
    WebKitWebView* view = nullptr;

    void SetUp() override
    {
        InProcessApplication::SetUp();
        if (HasFatalFailure())
            return;
        GtkWidget* window = GTK_WIDGET(delegate->window());
        ASSERT_TRUE(runUntil([&] { return !findAll(window, WEBKIT_TYPE_WEB_VIEW).empty(); }));
        view = WEBKIT_WEB_VIEW(findAll(window, WEBKIT_TYPE_WEB_VIEW).front());
        ASSERT_TRUE(runUntil([&] { return evaluate(view, "typeof window.__quillmar === 'object'") == true; }, 20s));
        // What the page is asked to do, on its way into the page's own functions.
        evaluate(view, R"(window.calls = []; (() => {
            const page = window.__quillmar;
            const run = page.run, showHelp = page.showHelp;
            page.run = (id) => { window.calls.push(['run', id]); return run.call(page, id); };
            page.showHelp = (title) => { window.calls.push(['showHelp', title]); return showHelp.call(page, title); };
        })(); undefined)");
    }

    GtkWidget* field() { return delegate->helpField()->field(); }
    bool menuOpen()
    {
        GtkPopover* menu = delegate->menuBarView()->widgetMenu();
        return menu && gtk_widget_get_mapped(GTK_WIDGET(menu));
    }
    bool focusInField()
    {
        GtkWidget* focus = gtk_root_get_focus(gtk_widget_get_root(field()));
        return focus && (focus == field() || gtk_widget_is_ancestor(focus, field()));
    }

    // Keys into the focused window, as xdotool names them; text is typed as it stands.
    void xdotool(std::vector<std::string> arguments)
    {
        arguments.insert(arguments.begin(), "xdotool");
        std::vector<char*> argv;
        for (auto& argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        int status = 0;
        GError* error = nullptr;
        ASSERT_TRUE(g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, nullptr, &status, &error))
            << (error ? error->message : "");
        ASSERT_TRUE(g_spawn_check_wait_status(status, nullptr)) << arguments[1];
        // Let the application take the events in.
        runFor(200ms);
    }
    void focusWindow()
    {
        GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(delegate->window()));
        ASSERT_TRUE(GDK_IS_X11_SURFACE(surface)) << "the display tests run on X11";
        xdotool({ "windowfocus", "--sync", std::to_string(gdk_x11_surface_get_xid(surface)) });
    }
    void key(const std::string& name) { xdotool({ "key", "--clearmodifiers", name }); }
    void type(const std::string& text) { xdotool({ "type", "--delay", "40", text }); }
    void openWithF1()
    {
        focusWindow();
        key("F1");
        ASSERT_TRUE(runUntil([&] { return menuOpen() && focusInField(); }, 5s)) << "F1 did not open the Help menu with the keyboard in its field";
        EXPECT_STREQ(gtk_editable_get_text(GTK_EDITABLE(field())), "");
    }

    // The titles the Help menu lists under its field, in order.
    std::vector<std::string> resultTitles()
    {
        std::vector<std::string> titles;
        std::function<void(GMenuModel*)> collect = [&](GMenuModel* model) {
            for (int i = 0; i < g_menu_model_get_n_items(model); ++i) {
                if (GMenuModel* section = g_menu_model_get_item_link(model, i, G_MENU_LINK_SECTION)) {
                    collect(section);
                    g_object_unref(section);
                    continue;
                }
                char* label = nullptr;
                if (g_menu_model_get_item_attribute(model, i, G_MENU_ATTRIBUTE_LABEL, "s", &label))
                    titles.push_back(label);
                g_free(label);
            }
        };
        collect(delegate->helpField()->results());
        return titles;
    }

    json calls() { return evaluate(view, "window.calls"); }
};

TEST_F(HelpMenuSearch, TypingAndChoosingATopicShowsItInThePage)
{
    ASSERT_NO_FATAL_FAILURE(openWithF1());
    // The field keeps the keyboard while the results below it change.
    type("bed");
    ASSERT_TRUE(runUntil([&] { return !resultTitles().empty(); }, 5s));
    EXPECT_TRUE(focusInField());
    type(" level");
    // Two topics, then the Help menu's guide.
    const std::vector<std::string> expected = { "Bed levelling", "Automatic bed levelling (mesh)", "Bed Levelling Guide" };
    ASSERT_TRUE(runUntil([&] { return resultTitles() == expected; }, 5s)) << ::testing::PrintToString(resultTitles());
    EXPECT_TRUE(focusInField());

    // Return in the field takes the first.
    key("Return");
    ASSERT_TRUE(runUntil([&] { return calls().size() == 1; }, 5s));
    EXPECT_TRUE(runUntil([&] { return !menuOpen(); }, 5s)) << "the menu stayed open after the choice";

    // Down into the results, to the second topic.
    ASSERT_NO_FATAL_FAILURE(openWithF1());
    type("bed level");
    ASSERT_TRUE(runUntil([&] { return resultTitles() == expected; }, 5s)) << ::testing::PrintToString(resultTitles());
    key("Down");
    key("Down");
    key("Return");
    ASSERT_TRUE(runUntil([&] { return calls().size() == 2; }, 5s));
    EXPECT_EQ(calls(), json::parse(R"json([["showHelp", "Bed levelling"], ["showHelp", "Automatic bed levelling (mesh)"]])json"));
    EXPECT_TRUE(runUntil([&] { return !menuOpen(); }, 5s));
}

TEST_F(HelpMenuSearch, OpensEmptyAfterAChoiceWhileTheLoopIsBusy)
{
    // Something always ready just above the idle priority, as a page drawing without pause on a
    // slow machine: input and drawing still come through, idles at the default priority never.
    struct Busy {
        guint source = g_idle_add_full(G_PRIORITY_DEFAULT_IDLE - 1, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
        ~Busy() { end(); }
        void end()
        {
            if (source)
                g_source_remove(source);
            source = 0;
        }
    } busy;
    ASSERT_NO_FATAL_FAILURE(openWithF1());
    type("bed level");
    ASSERT_TRUE(runUntil([&] { return !resultTitles().empty(); }, 5s));
    key("Return");
    ASSERT_TRUE(runUntil([&] { return !menuOpen(); }, 5s));
    ASSERT_NO_FATAL_FAILURE(openWithF1()); // the field is empty again
    EXPECT_TRUE(resultTitles().empty()) << ::testing::PrintToString(resultTitles());
    key("Escape");
    busy.end();
    EXPECT_TRUE(runUntil([&] { return !menuOpen(); }, 5s));
    EXPECT_EQ(calls(), json::parse(R"([["showHelp", "Bed levelling"]])"));
}

TEST_F(HelpMenuSearch, NothingFoundChoosesNothingAndEscapeCloses)
{
    ASSERT_NO_FATAL_FAILURE(openWithF1());
    type("   ");
    EXPECT_TRUE(resultTitles().empty()) << "spaces list " << ::testing::PrintToString(resultTitles());
    type("zqxj");
    ASSERT_TRUE(runUntil([&] { return resultTitles() == std::vector<std::string> { "No Results" }; }, 5s));
    key("Return");
    EXPECT_TRUE(menuOpen()) << "Return without a result closed the menu";
    key("Escape");
    EXPECT_TRUE(runUntil([&] { return !menuOpen(); }, 5s));
    roundTrip(view);
    EXPECT_EQ(calls(), json::array());
}

TEST_F(HelpMenuSearch, ChoosingAMenuItemRunsItsCommand)
{
    // The window's own bar, with the bundled catalog's commands drawn from the page's reports.
    const auto& bar = delegate->menuBar();
    ASSERT_TRUE(bar);
    EXPECT_EQ(bar->helpMenu()->items().front()->title(), "Search Help…");
    std::shared_ptr<MenuItem> sample;
    MenuBar::forEachItem(*bar->mainMenu(), [&](MenuItem& item, int) {
        if (item.identifier() == "file.sample")
            sample = item.shared_from_this();
    });
    ASSERT_TRUE(sample);
    ASSERT_TRUE(runUntil([&] { return sample->isEnabled(); }, 10s)) << "the page never enabled the command";

    ASSERT_NO_FATAL_FAILURE(openWithF1());
    type("sample");
    // The sample file's topic first, then the menu items in menu-bar order.
    const std::vector<std::string> expected = { "Sample G-code file", "Open Sample File", "Print the Sample Square" };
    ASSERT_TRUE(runUntil([&] { return resultTitles() == expected; }, 5s)) << ::testing::PrintToString(resultTitles());
    key("Down");
    key("Down");
    key("Return");
    ASSERT_TRUE(runUntil([&] { return calls().size() == 1; }, 5s));
    EXPECT_EQ(calls(), json::parse(R"([["run", "file.sample"]])"));
    EXPECT_TRUE(runUntil([&] { return !menuOpen(); }, 5s));
}

} // namespace
