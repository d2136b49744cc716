// The software-update window in GTK, and the update check reached through the running
// application's delegate.

#include "GuiTestSupport.h"

#include "app/AppDelegate.h"
#include "platform/gtk/GtkAlertPresenter.h"
#include "platform/gtk/GtkUpdateWindow.h"
#include "shell/Shell.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

using namespace quillmar;
using namespace quillmar::testing;
using namespace std::chrono_literals;

namespace {

// Gathers the texts of the labels below `root`, in the order findAll returns them. The captions of
// buttons are left out, since buttonLabels reports those.
std::vector<std::string> labelTexts(GtkWidget* root)
{
    std::vector<std::string> texts;
    for (GtkWidget* label : findAll(root, GTK_TYPE_LABEL)) {
        // A button made from a caption holds a GtkLabel of its own, so without this check "Later"
        // and "Download" would turn up among the window's texts.
        if (!gtk_widget_get_ancestor(label, GTK_TYPE_BUTTON))
            texts.push_back(gtk_label_get_text(GTK_LABEL(label)));
    }
    return texts;
}

struct UpdateWindowTest : ::testing::Test {
    GtkUpdateWindow updates { "io.quillmar.Quillmar" };
    // Indexes into the screen's `buttons`, in order of arrival. Showing another screen does not
    // clear the list, so a test that shows two screens finds the answers to both here.
    std::vector<std::size_t> answers;
    int linkFollowed = 0;

    // Shows the screen and waits for the window to be mapped. A further call within one test puts
    // a new screen up through the same GtkUpdateWindow, which then takes an answer again.
    void show(UpdateScreen screen)
    {
        // Both callbacks write into the fixture through `this`, so they must not run after it is
        // gone.
        updates.show(std::move(screen), [this](std::size_t button) { answers.push_back(button); }, [this] { ++linkFollowed; });
        ASSERT_NE(updates.window(), nullptr);
        runUntil([&] { return gtk_widget_get_mapped(GTK_WIDGET(updates.window())); }, 5s);
    }
    GtkWidget* root() const { return GTK_WIDGET(updates.window()); }
};

UpdateScreen offerScreen()
{
    UpdateScreen screen;
    screen.message = "A new version of Quillmar is available";
    screen.informativeText = "Quillmar 0.2.0 is out; you have 0.1.0.";
    screen.linkLabel = "Release Notes";
    // The position is what gets reported: "Later" is 0 and "Download" is 1.
    screen.buttons = { "Later", "Download" };
    return screen;
}

TEST_F(UpdateWindowTest, ShowsTheScreenAndReportsTheChosenButtonOnce)
{
    show(offerScreen());
    EXPECT_STREQ(gtk_window_get_title(updates.window()), "Software Update");
    EXPECT_EQ(gtk_window_get_transient_for(updates.window()), nullptr) << "a window of its own";
    EXPECT_EQ(labelTexts(root()),
        (std::vector<std::string> { "A new version of Quillmar is available", "Quillmar 0.2.0 is out; you have 0.1.0." }));
    // The link is a button too and comes first here, yet it does not count in the reported index:
    // "Download" is the third label but answers 1.
    EXPECT_EQ(buttonLabels(root()), (std::vector<std::string> { "Release Notes", "Later", "Download" }));
    EXPECT_TRUE(findAll(root(), GTK_TYPE_PROGRESS_BAR).empty());
    EXPECT_EQ(gtk_window_get_default_widget(updates.window()), findButton(root(), "Download"));

    // Emitting the signal runs its handlers before the call returns, so the counts can be checked
    // without a turn of the main loop.
    g_signal_emit_by_name(findButton(root(), "Release Notes"), "clicked");
    g_signal_emit_by_name(findButton(root(), "Release Notes"), "clicked");
    EXPECT_EQ(linkFollowed, 2);
    EXPECT_TRUE(answers.empty()) << "the link is no answer";

    g_signal_emit_by_name(findButton(root(), "Download"), "clicked");
    // The screen has had its answer by now. If this click counted as well, the list would be { 1,
    // 0 }.
    g_signal_emit_by_name(findButton(root(), "Later"), "clicked");
    EXPECT_EQ(answers, std::vector<std::size_t> { 1 });
}

TEST_F(UpdateWindowTest, ClosingOrEscapeAnswersWithTheCancelButton)
{
    show(offerScreen());
    // The answer is checked without running the main loop, so it has to be given while the window
    // handles the close request. Index 0 is "Later".
    gtk_window_close(updates.window());
    EXPECT_EQ(answers, std::vector<std::size_t> { 0 });
    EXPECT_NE(updates.window(), nullptr) << "the updater closes the window itself";

    UpdateScreen checking;
    checking.message = "Checking for updates…";
    checking.progress = UpdateScreen::Progress::Indeterminate;
    checking.buttons = { "Cancel" };
    show(checking);
    EXPECT_EQ(findAll(root(), GTK_TYPE_PROGRESS_BAR).size(), 1u);
    EXPECT_EQ(buttonLabels(root()), std::vector<std::string> { "Cancel" });
    // Escape, as the window's key handler receives it.
    // (GTK keeps key controllers of its own on a window too: one of them must take the key.)
    bool anyHandled = false;
    // The list is a new reference owned by the caller, and so is each item taken from it, hence
    // the two kinds of unref below.
    GListModel* list = gtk_widget_observe_controllers(root());
    for (guint i = 0; i < g_list_model_get_n_items(list); ++i) {
        auto* controller = static_cast<GtkEventController*>(g_list_model_get_item(list, i));
        if (GTK_IS_EVENT_CONTROLLER_KEY(controller)) {
            gboolean handled = FALSE;
            // The arguments are the key value, the hardware key code and the modifiers. The signal
            // returns a gboolean, so the emission needs a place to store it as its last argument.
            g_signal_emit_by_name(controller, "key-pressed", GDK_KEY_Escape, 9u, GdkModifierType(0), &handled);
            anyHandled = anyHandled || handled;
        }
        g_object_unref(controller);
    }
    g_object_unref(list);
    EXPECT_TRUE(anyHandled);
    // The first 0 is "Later" from the closed offer, the second is "Cancel" from Escape.
    EXPECT_EQ(answers, (std::vector<std::size_t> { 0, 0 }));

    updates.close();
    runUntil([&] { return updates.window() == nullptr; }, 5s);
    EXPECT_EQ(updates.window(), nullptr);
}

TEST_F(UpdateWindowTest, DownloadProgressIsShown)
{
    UpdateScreen downloading;
    downloading.message = "Downloading Quillmar 0.2.0…";
    downloading.progress = UpdateScreen::Progress::Determinate;
    downloading.buttons = { "Cancel" };
    show(downloading);
    // The fraction and the text are passed separately. 1.8 of 7.3 is about 0.247, so finding
    // exactly 0.25 below shows that the bar takes the given fraction and does not work one out
    // from the text.
    updates.setProgress(0.25, "1.8 MB of 7.3 MB");
    auto bars = findAll(root(), GTK_TYPE_PROGRESS_BAR);
    ASSERT_EQ(bars.size(), 1u);
    EXPECT_DOUBLE_EQ(gtk_progress_bar_get_fraction(GTK_PROGRESS_BAR(bars[0])), 0.25);
    // The screen has no informative text, and the exact list also shows that no empty label stands
    // in for it.
    EXPECT_EQ(labelTexts(root()), (std::vector<std::string> { "Downloading Quillmar 0.2.0…", "1.8 MB of 7.3 MB" }));
    updates.bringToFront();
    EXPECT_TRUE(gtk_widget_get_visible(root()));
}

// The running application: the entry point the menu calls, with updates off in this build.
TEST(UpdateCheckFromTheApplication, ShowsTheUpdatesOffAlertWithItsExactTexts)
{
    temporaryHome();
    // The environment is filled in before the delegate exists, so that the settings are there
    // whenever its creation or the activation reads them.
    setenv("QUILLMAR_PORT", std::to_string(unusedPort()).c_str(), 1);
    setenv("QUILLMAR_FAKE_PORT", "Simulated printer", 1);
    setenv("QUILLMAR_NO_UPDATES", "", 1);
    // Without an id and with the non-unique flag, this instance never hands its activation to
    // another running one.
    GtkApplication* application = gtk_application_new(nullptr, G_APPLICATION_NON_UNIQUE);
    auto delegate = AppDelegate::create(application);
    // GApplication must be registered before it can be activated.
    ASSERT_TRUE(g_application_register(G_APPLICATION(application), nullptr, nullptr));
    g_application_activate(G_APPLICATION(application));
    EXPECT_EQ(delegate->shell()->updater(), nullptr);
    ASSERT_TRUE(runUntil([&] { return delegate->window() != nullptr; }, 10s));

    // Both ways of asking have to end in the same alert, and the second round also shows that the
    // first left nothing behind that blocks a new request.
    for (int round = 0; round < 2; ++round) {
        // What the menu item does, then what the page's message does.
        if (round == 0)
            delegate->shell()->run(Cmd { .id = "app.checkUpdates", .native = true });
        else
            delegate->shell()->checkForUpdates();
        ASSERT_TRUE(runUntil([] { return GtkAlertPresenter::currentDialog() != nullptr; }, 10s));
        GtkWidget* alert = GtkAlertPresenter::currentDialog();
        gchar* text = nullptr;
        gchar* secondary = nullptr;
        g_object_get(alert, "text", &text, "secondary-text", &secondary, nullptr);
        EXPECT_STREQ(text, "Updates are off in this copy of Quillmar.");
        EXPECT_STREQ(secondary, "This copy was built without an update feed. Install new versions from the download page.");
        g_free(text);
        g_free(secondary);
        EXPECT_EQ(buttonLabels(alert), std::vector<std::string> { "OK" });
        // It belongs to the main window, so that no window manager puts it behind that window.
        EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(alert)), delegate->window());
        EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(alert)));
        // The response is the button's index, so 0 is "OK".
        gtk_dialog_response(GTK_DIALOG(alert), 0);
        ASSERT_TRUE(runUntil([] { return GtkAlertPresenter::currentDialog() == nullptr; }, 5s));
        // The answer reaches the task that showed the alert on a later turn; until then a
        // second request is taken for one made while the alert is still up.
        runFor(300ms);
    }

    // The environment belongs to the whole process, so later tests in it would still see this
    // variable.
    unsetenv("QUILLMAR_NO_UPDATES");
    // The shell is reached through the delegate, so the relay is stopped first, then the delegate
    // goes, and last the application it was created with.
    delegate->shell()->stopOwnRelay();
    delegate.reset();
    g_object_unref(application);
}

} // namespace
