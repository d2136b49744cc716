/*
 * Checks what the content view shows in a real GTK window while the shell is starting, blocked or
 * running. The fixture connects one shell to one content view; the tests then set phases directly
 * through ShellTestAccess and read the result back from the widget tree as labels, buttons, web
 * views and sizes. Mapping and layout happen in later turns of the main loop, so measurements come
 * after runUntil or runFor. One test instead lets the shell run its own start sequence, which ends
 * blocked because the fixture supplies no resources folder.
 */
#include "GuiTestSupport.h"
#include "support/TestEnvironment.h"

#include "app/ContentView.h"
#include "shell/BlockedTexts.h"
#include "shell/Shell.h"
#include "support/ShellTestAccess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <webkit/webkit.h>

using namespace quillmar;
using namespace quillmar::testing;

namespace {

// Each test gets its own shell, window and counter. TearDown destroys the window while the shell
// and the counter used by its quit action still exist.
struct WindowFixture : ::testing::Test {
    // No resources folder: a start attempt ends in the incomplete state without launching.
    std::shared_ptr<Shell> shell = Shell::create(ShellConfig { unusedPort(), {} },
        ShellServices { .resourcesFolder = [] { return std::optional<std::filesystem::path>(); } });
    int quitRequests = 0;
    GtkWidget* window = nullptr;
    GtkWidget* content = nullptr;

    void SetUp() override
    {
        window = gtk_window_new();
        gtk_window_set_default_size(GTK_WINDOW(window), 1400, 900);
        BlockedViewActions actions;
        // Quitting is only counted, so a test can press Quit and carry on.
        actions.quit = [this] { ++quitRequests; };
        content = createContentView(shell, actions);
        gtk_window_set_child(GTK_WINDOW(window), content);
        gtk_window_present(GTK_WINDOW(window));
        runUntil([&] { return gtk_widget_get_mapped(window); });
    }
    void TearDown() override { gtk_window_destroy(GTK_WINDOW(window)); }

    void showBlocked(Blocked blocked)
    {
        ShellTestAccess::setPhase(*shell, std::move(blocked));
        // findButton can return null until the blocked screen is drawn, so the mapped check runs
        // only once a button is found.
        runUntil([&] { return findButton(window, "Try Again") && gtk_widget_get_mapped(findButton(window, "Try Again")); });
        runFor(std::chrono::milliseconds(100)); // let the layout settle
    }

    std::vector<std::string> labelTexts()
    {
        std::vector<std::string> texts;
        for (GtkWidget* label : findAll(content, GTK_TYPE_LABEL)) {
            // Button captions are labels too; keep the screen's own texts.
            if (!gtk_widget_get_ancestor(label, GTK_TYPE_BUTTON))
                texts.push_back(gtk_label_get_text(GTK_LABEL(label)));
        }
        return texts;
    }
};

TEST_F(WindowFixture, StartingScreenShowsOnlyItsLine)
{
    // No phase has been set yet, so this is the screen for a newly created shell.
    EXPECT_EQ(labelTexts(), std::vector<std::string> { "Starting Quillmar…" });
    EXPECT_TRUE(buttonLabels(content).empty());
}

TEST_F(WindowFixture, ButtonsFollowTheAttachOffer)
{
    // The reason passed in appears in parentheses inside the detail text. This state has no relay
    // to attach to, so the row has three buttons; alreadyRunning below adds the fourth.
    showBlocked(BlockedTexts::portInUse(48852, "it does not answer as a Quillmar relay"));
    EXPECT_EQ(buttonLabels(window), (std::vector<std::string> { "Try Again", "Relay Log", "Quit" }));
    EXPECT_EQ(labelTexts(), (std::vector<std::string> { "Port 48852 is in use",
                                "Another program is listening on 127.0.0.1:48852, the port Quillmar's relay needs "
                                "(it does not answer as a Quillmar relay). Quit that program and click Try Again." }));

    // Blocked to blocked with other texts redraws everything.
    showBlocked(BlockedTexts::alreadyRunning("1.2.3", 48852));
    EXPECT_EQ(buttonLabels(window), (std::vector<std::string> { "Try Again", "Use That Relay Here", "Relay Log", "Quit" }));
    EXPECT_EQ(labelTexts().at(0), "Quillmar is already running outside this app");

    // The buttons sit in one row, 10 apart, in that order (once the new row has its layout).
    auto gaps = [&] {
        // Measures the space from each button's right edge to the next one's left edge, in window
        // coordinates so that the values are comparable. A button at 100 that is 80 wide ends at
        // 180; the next at 190 gives a gap of 10. The -1 marks that no button came before. A
        // missing or unmeasurable button gives an empty list, which evenlySpaced rejects because
        // four buttons must give three gaps.
        std::vector<double> between;
        double previousEnd = -1;
        for (const char* label : { "Try Again", "Use That Relay Here", "Relay Log", "Quit" }) {
            graphene_rect_t bounds;
            GtkWidget* button = findButton(window, label);
            if (!button || !gtk_widget_compute_bounds(button, window, &bounds))
                return std::vector<double> {};
            if (previousEnd >= 0)
                between.push_back(bounds.origin.x - previousEnd);
            previousEnd = bounds.origin.x + bounds.size.width;
        }
        return between;
    };
    auto evenlySpaced = [&] {
        auto between = gaps();
        return between.size() == 3 && std::all_of(between.begin(), between.end(), [](double gap) { return std::abs(gap - 10) <= 0.5; });
    };
    // Polls because the new row may not be laid out yet; on failure the message prints the gaps
    // last measured.
    EXPECT_TRUE(runUntil(evenlySpaced, std::chrono::seconds(5))) << ::testing::PrintToString(gaps());
}

TEST_F(WindowFixture, ReturnActivatesTryAgainAndQuitTakesTheQuitPath)
{
    showBlocked(BlockedTexts::incomplete());
    GtkWidget* tryAgain = findButton(window, "Try Again");
    EXPECT_EQ(gtk_window_get_default_widget(GTK_WINDOW(window)), tryAgain);

    // Return on the window activates its default widget, as a key press does: Try Again
    // shows the starting screen and runs the sequence again.
    std::vector<Phase> phases;
    // The screen is the same before and after the retry, so the final phase alone would not show
    // that anything ran. Recording each change proves that Starting came in between.
    auto subscription = shell->phaseChanged().subscribe([&] { phases.push_back(shell->phase()); });
    EXPECT_TRUE(gtk_widget_activate_action(window, "default.activate", nullptr));
    EXPECT_TRUE(runUntil([&] { return phases.size() == 2; }));
    EXPECT_EQ(phases, (std::vector<Phase> { Starting {}, BlockedTexts::incomplete() }));

    g_signal_emit_by_name(findButton(window, "Quit"), "clicked");
    EXPECT_EQ(quitRequests, 1);
}

TEST_F(WindowFixture, LongDetailIsShownWhole)
{
    // Builds six long log lines, so the detail has both real line breaks and lines that need
    // wrapping.
    std::string tail;
    for (int line = 1; line <= 6; ++line) {
        tail += (line > 1 ? "\n" : "") + std::string("2026-12-16 08:29:4") + std::to_string(line)
            + " relay: serial /dev/ttyACM0 did not answer M115 after 5 attempts; closing the port and trying "
              "again with a longer timeout so that slow firmware can finish booting";
    }
    auto blocked = BlockedTexts::noAnswer(48852, BlockedTexts::logSummary("/home/someone/Library/Logs/Quillmar/relay.log", tail));
    // Stops the test if the summary came out short, since a short text would not exercise wrapping
    // and height.
    ASSERT_GT(blocked.detail.size(), 700u);
    showBlocked(blocked);

    GtkWidget* detail = nullptr;
    for (GtkWidget* label : findAll(window, GTK_TYPE_LABEL)) {
        if (blocked.detail == gtk_label_get_text(GTK_LABEL(label)))
            detail = label;
    }
    ASSERT_NE(detail, nullptr) << "the detail is shown character for character";
    EXPECT_TRUE(gtk_label_get_selectable(GTK_LABEL(detail)));
    EXPECT_TRUE(gtk_label_get_wrap(GTK_LABEL(detail)));

    // Laid out on a later frame than the one that mapped the buttons.
    runUntil([&] { return gtk_widget_get_width(detail) > 0; });
    int width = gtk_widget_get_width(detail);
    // The upper bound keeps the column readable in a window 1400 wide; the lower one catches a
    // label squeezed to a narrow strip.
    EXPECT_LE(width, 560);
    EXPECT_GT(width, 400);
    PangoLayout* layout = gtk_label_get_layout(GTK_LABEL(detail));
    EXPECT_FALSE(pango_layout_is_ellipsized(layout));
    EXPECT_GT(pango_layout_get_line_count(layout), 12) << "the text wraps within the column";
    int needed = 0;
    // Asks for the minimum height at the width the label really has, because a wrapping label
    // needs more height the narrower it is. Less than this would cut off lines.
    gtk_widget_measure(detail, GTK_ORIENTATION_VERTICAL, width, &needed, nullptr, nullptr, nullptr);
    EXPECT_GE(gtk_widget_get_height(detail), needed) << "the label got the height its lines need";
}

} // namespace

namespace {

TEST_F(WindowFixture, TheShownPageStaysWhileThePhaseStaysRunning)
{
    ShellTestAccess::setPhase(*shell, Running { "http://127.0.0.1:" + std::to_string(shell->port()) + "/" });
    ASSERT_EQ(findAll(content, WEBKIT_TYPE_WEB_VIEW).size(), 1u);
    GtkWidget* page = findAll(content, WEBKIT_TYPE_WEB_VIEW).front();
    // The address differs from the first one, yet the same widget must remain: a repeated Running
    // phase does not rebuild the page. Only leaving Running and entering it again does, as the
    // steps below show.
    ShellTestAccess::setPhase(*shell, Running { "http://127.0.0.1:1/" });
    EXPECT_EQ(findAll(content, WEBKIT_TYPE_WEB_VIEW), std::vector<GtkWidget*> { page })
        << "no new page for a running phase assigned again";

    ShellTestAccess::setPhase(*shell, Starting {});
    EXPECT_EQ(labelTexts(), std::vector<std::string> { "Starting Quillmar…" });
    ShellTestAccess::setPhase(*shell, Running { "http://127.0.0.1:1/" });
    ASSERT_EQ(findAll(content, WEBKIT_TYPE_WEB_VIEW).size(), 1u) << "re-entering the running phase shows a page again";
    EXPECT_NE(findAll(content, WEBKIT_TYPE_WEB_VIEW).front(), page);
}

} // namespace
