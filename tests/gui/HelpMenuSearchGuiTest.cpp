// The Help menu's search in the running application, driven from the keyboard the way a person
// would (keys through xdotool): the bundled help topics, the bundled page, the window's menu bar.

#include "InProcessApplication.h"
#include "WebViewTestSupport.h"

#include "app/HelpSearchPopover.h"
#include "menus/MenuBar.h"

#include <gdk/x11/gdkx.h>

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

    GtkWidget* body() { return gtk_window_get_child(delegate->window()); }
    GtkWidget* search() { return HelpSearchPopover::current(body()); }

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

    std::vector<std::string> resultTitles()
    {
        std::vector<std::string> titles;
        if (!search())
            return titles;
        for (GtkWidget* row : findAll(search(), GTK_TYPE_LIST_BOX_ROW)) {
            auto labels = findAll(row, GTK_TYPE_LABEL);
            if (!labels.empty())
                titles.push_back(gtk_label_get_text(GTK_LABEL(labels.front())));
        }
        return titles;
    }

    json calls() { return evaluate(view, "window.calls"); }
};

TEST_F(HelpMenuSearch, TypingAndChoosingATopicShowsItInThePage)
{
    focusWindow();
    key("F1");
    ASSERT_TRUE(runUntil([&] { return search() && gtk_widget_get_visible(search()); }, 5s)) << "F1 opened no search";

    type("bed level");
    // Two topics, then the Help menu's guide.
    const std::vector<std::string> expected = { "Bed levelling", "Automatic bed levelling (mesh)", "Bed Levelling Guide" };
    ASSERT_TRUE(runUntil([&] { return resultTitles() == expected; }, 5s)) << ::testing::PrintToString(resultTitles());

    // Down to the last, which stays the last; up to the second topic; Return.
    key("Down");
    key("Down");
    key("Down");
    key("Up");
    key("Return");
    ASSERT_TRUE(runUntil([&] { return calls().size() == 1; }, 5s));
    EXPECT_EQ(calls(), json::parse(R"json([["showHelp", "Automatic bed levelling (mesh)"]])json"));
    EXPECT_TRUE(runUntil([&] { return search() == nullptr; }, 5s)) << "the search stayed open after the choice";
}

TEST_F(HelpMenuSearch, NothingFoundChoosesNothingAndEscapeCloses)
{
    focusWindow();
    key("F1");
    ASSERT_TRUE(runUntil([&] { return search() != nullptr; }, 5s));
    type("zqxj");
    key("Return");
    EXPECT_NE(search(), nullptr) << "Return without a result closed the search";
    EXPECT_TRUE(resultTitles().empty());
    key("Escape");
    EXPECT_TRUE(runUntil([&] { return search() == nullptr; }, 5s));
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

    focusWindow();
    key("F1");
    ASSERT_TRUE(runUntil([&] { return search() != nullptr; }, 5s)) << "F1 opened no search";
    type("sample");
    // The sample file's topic first, then the menu items in menu-bar order.
    const std::vector<std::string> expected = { "Sample G-code file", "Open Sample File", "Print the Sample Square" };
    ASSERT_TRUE(runUntil([&] { return resultTitles() == expected; }, 5s)) << ::testing::PrintToString(resultTitles());
    key("Down");
    key("Return");
    ASSERT_TRUE(runUntil([&] { return calls().size() == 1; }, 5s));
    EXPECT_EQ(calls(), json::parse(R"([["run", "file.sample"]])"));
    EXPECT_TRUE(runUntil([&] { return search() == nullptr; }, 5s));
}

} // namespace
