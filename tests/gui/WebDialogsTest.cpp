// The page's alert, confirm, prompt and file inputs in the real web engine, answered through
// the platform layer: by scripted dialogs, and once by the real GTK dialog driven by keys.

#include "WebViewTestSupport.h"
#include "unit/ScriptedDoubles.h"

#include "platform/gtk/GtkAlertPresenter.h"
#include "platform/gtk/GtkOpenPanel.h"

#include <gdk/x11/gdkx.h>

#include <fstream>

using namespace quillmar;
using namespace quillmar::testing;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// Button positions in a script dialog. The real dialog's labels are checked in the same order,
// "OK" before "Cancel".
constexpr std::size_t ok = 0;
constexpr std::size_t cancel = 1;

// Puts scripted doubles behind the shell, so that a dialog the page opens becomes an entry in
// `scripted->shown` or `panel->shown` and stays unanswered until the test calls `answer`.
struct WebDialogsTest : HostedWebViewTest {
    WebDialogsTest()
    {
        // `scripted` and `panel` are ready here although they are declared further down, because
        // member initialisers run before the constructor's body.
        ShellServices services { workspace, scripted, {}, {} };
        services.openPanel = panel;
        shell = Shell::create(ShellConfig {}, std::move(services));
    }

    // Runs `script` from a timer of the page, so that a dialog it opens holds up the page only.
    void later(const std::string& script) { evaluate(view, "setTimeout(() => { " + script + " }, 0); 0"); }

    // Sets window.result from `expression` on the page's next turn.
    void resultLater(const std::string& expression)
    {
        // The marker is set before the timer is started, so waitForResult cannot take the previous
        // case's value for the new one. The expression itself must therefore never yield
        // 'pending'.
        evaluate(view, "window.result = 'pending'; 0");
        later("window.result = " + expression + ";");
    }
    // Polls until the marker is replaced. A null counts as a result, as a cancelled prompt gives
    // one. On a timeout the check fails and the last value read is returned.
    json waitForResult()
    {
        json result;
        EXPECT_TRUE(runUntil([&] { return (result = evaluate(view, "window.result")) != "pending"; }));
        return result;
    }

    // `count` is the total shown since the test began, answered dialogs included, not the number
    // open now. Returns null if that many do not appear in time; otherwise the pointer leads to
    // the newest entry in the double's own list.
    ScriptedAlerts::Shown* waitForAlert(std::size_t count)
    {
        if (!runUntil([&] { return scripted->shown.size() >= count; }))
            return nullptr;
        return &scripted->shown.back();
    }

    std::shared_ptr<ScriptedAlerts> scripted = std::make_shared<ScriptedAlerts>();
    std::shared_ptr<ScriptedOpenPanel> panel = std::make_shared<ScriptedOpenPanel>();
};

TEST_F(WebDialogsTest, ScriptDialogAnswersReachThePage)
{
    struct Case {
        std::string call;
        std::string message;
        // No value means a dialog without a text field, while an empty string means an empty
        // field, as `prompt('Name')` must show.
        std::optional<std::string> field;
        std::size_t button;
        std::string typed;
        json expected;
    };
    // OK on an empty prompt gives "", whereas Cancel gives null and drops what was typed. An alert
    // returns undefined, so that case compares with it in the page and expects true. Its message
    // must arrive with the tags and the entity untouched.
    const std::vector<Case> cases = {
        { "confirm('Start the print?')", "Start the print?", std::nullopt, ok, "", true },
        { "confirm('Start the print?')", "Start the print?", std::nullopt, cancel, "", false },
        { "prompt('Name', 'Benchy')", "Name", "Benchy", ok, "Benchy 2", "Benchy 2" },
        { "prompt('Name')", "Name", "", ok, "", "" },
        { "prompt('Name', 'x')", "Name", "x", cancel, "typed", nullptr },
        { "alert('<b>x</b> &amp;') === undefined", "<b>x</b> &amp;", std::nullopt, ok, "", true },
    };
    open(relay.url("/bare.html"));
    for (const auto& test : cases) {
        SCOPED_TRACE(test.call);
        // Entries of earlier cases stay in the list, so each case waits for one more than it
        // found: the third starts at 2 and waits for 3.
        std::size_t before = scripted->shown.size();
        resultLater(test.call);
        auto* shown = waitForAlert(before + 1);
        ASSERT_NE(shown, nullptr) << "no dialog";
        EXPECT_EQ(shown->alert.message, test.message);
        EXPECT_EQ(shown->alert.textField, test.field);
        EXPECT_TRUE(shown->alert.attachedToWindow);
        scripted->answer(test.button, test.typed);
        // The page's script stands still inside the call until the answer arrives, so a result
        // also shows that it was resumed.
        EXPECT_EQ(waitForResult(), test.expected);
    }
}

TEST_F(WebDialogsTest, ALoopOfAlertsShowsOneAtATime)
{
    open(relay.url("/bare.html"));
    // Each alert holds up the loop until it is answered, so 'done' can only come after the third
    // answer.
    resultLater("(() => { for (let i = 0; i < 3; ++i) alert('step ' + i); return 'done'; })()");
    for (std::size_t step = 0; step < 3; ++step) {
        auto* shown = waitForAlert(step + 1);
        ASSERT_NE(shown, nullptr);
        // Leaves time for a second alert to appear too early; without the pause the counts below
        // could pass before it arrived.
        runFor(200ms);
        EXPECT_EQ(scripted->shown.size(), step + 1);
        // Answered dialogs stay in `shown` but are no longer open: at step 2 there are three
        // entries and one open dialog.
        EXPECT_EQ(scripted->openCount(), 1u);
        EXPECT_EQ(shown->alert.message, "step " + std::to_string(step));
        scripted->answer(ok);
    }
    EXPECT_EQ(waitForResult(), "done");
}

TEST_F(WebDialogsTest, FileInputsGetTheChosenItems)
{
    auto folder = makeTemporaryFolder("quillmar-uploads");
    // The temporary stream is closed at the end of the statement, so the file is fully written
    // before the page can read it.
    std::ofstream(folder / "a.gcode") << "G28\n";
    std::ofstream(folder / "b.gcode") << "G1 X10\n";
    std::filesystem::create_directory(folder / "parts");
    std::ofstream(folder / "parts" / "c.gcode") << "M104 S0\n";
    // The page is expected to see the target's name: choosing shortcut.gcode must give "a.gcode".
    std::filesystem::create_symlink(folder / "a.gcode", folder / "shortcut.gcode");

    struct Case {
        std::string input;
        bool multiple;
        bool folders;
        std::vector<std::filesystem::path> chosen;
        // The names the page reports, which can differ from what was chosen: the "folder" case
        // hands over `parts` and expects the file inside it, "c.gcode".
        json picked;
    };
    const std::vector<Case> cases = {
        { "one", false, false, { folder / "shortcut.gcode" }, { "a.gcode" } },
        { "many", true, false, { folder / "a.gcode", folder / "b.gcode" }, { "a.gcode", "b.gcode" } },
        { "folder", false, true, { folder / "parts" }, { "c.gcode" } },
    };
    open(relay.url("/dialogs.html"));
    for (const auto& test : cases) {
        SCOPED_TRACE(test.input);
        std::size_t before = panel->shown.size();
        evaluate(view, "document.getElementById('" + test.input + "').click(); 0");
        ASSERT_TRUE(runUntil([&] { return panel->shown.size() > before; })) << "no open panel";
        EXPECT_EQ(panel->shown.back().options.allowsMultipleSelection, test.multiple);
        EXPECT_EQ(panel->shown.back().options.choosesDirectories, test.folders);
        EXPECT_TRUE(panel->shown.back().options.attachedToWindow);
        panel->answer(test.chosen);
        // An entry the page has not filled yet is undefined; turning it into null gives the loop
        // below one value to wait on.
        std::string read = "window.picked['" + test.input + "'] || null";
        json picked;
        EXPECT_TRUE(runUntil([&] { return !(picked = evaluate(view, read)).is_null(); }));
        EXPECT_EQ(picked, test.picked);
    }
    // The page can read what it got, also the files of a chosen folder.
    json texts;
    // The contents are polled for separately, so the test does not rely on their being there as
    // soon as the names are.
    EXPECT_TRUE(runUntil([&] { return !(texts = evaluate(view, "window.texts.folder || null")).is_null(); }));
    EXPECT_EQ(texts, json({ "M104 S0\n" }));

    // Cancelling leaves the input's selection as it was, and the next chooser opens normally.
    std::size_t before = panel->shown.size();
    // Emptying `picked` makes a new report from the page visible: after a cancelled chooser the
    // entry must still be missing, while the input keeps its earlier file.
    evaluate(view, "window.picked = {}; document.getElementById('one').click(); 0");
    ASSERT_TRUE(runUntil([&] { return panel->shown.size() > before; }));
    // No value stands for a cancelled chooser, which is not the same as an empty list of files.
    panel->answer(std::nullopt);
    // Nothing is supposed to happen after the cancel, so there is no condition to wait for, only
    // time to give.
    settle();
    EXPECT_EQ(evaluate(view, "[...document.getElementById('one').files].map((f) => f.name)"), json({ "a.gcode" }));
    EXPECT_EQ(evaluate(view, "window.picked.one || null"), nullptr);
    evaluate(view, "document.getElementById('one').click(); 0");
    // The cancelled chooser already accounts for one more entry. With three cases before it the
    // count went from 3 to 4, and the next chooser must make it 5.
    EXPECT_TRUE(runUntil([&] { return panel->shown.size() > before + 1; })) << "a cancelled chooser blocks the next";
    panel->answer(std::nullopt);
}

TEST_F(WebDialogsTest, TearingDownTheViewAnswersTheShownDialog)
{
    open(relay.url("/bare.html"));
    // A second view of the same web process: while the page's script waits for an answer, that
    // process runs no other script, so this view's scripts wait too.
    GtkWidget* sibling = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", view, nullptr));
    // A new widget starts with a floating reference. The sibling is never put into a window, so
    // the test takes that reference itself and releases it at the end.
    g_object_ref_sink(sibling);
    // Shows that the sibling runs scripts while no dialog is up, so that a later delay can be put
    // down to the dialog.
    EXPECT_EQ(evaluate(WEBKIT_WEB_VIEW(sibling), "1 + 1"), 2);

    later("alert('still here?')");
    auto* shown = waitForAlert(1);
    ASSERT_NE(shown, nullptr);

    struct Pending {
        bool done = false;
    };
    // Shared with the callback, because an assertion may leave the test while the evaluation is
    // still under way, and the callback then still needs a valid object to write to.
    auto pending = std::make_shared<Pending>();
    webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(sibling), "2 + 2", -1, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            // The callback's data is a raw pointer, so a heap copy of the shared pointer travels
            // through it. Taking it into a unique_ptr frees that copy on every way out.
            std::unique_ptr<std::shared_ptr<Pending>> holder(static_cast<std::shared_ptr<Pending>*>(data));
            // A failed evaluation gives null. It still counts as done, since only the end of the
            // wait matters and not the value.
            if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr))
                g_object_unref(value);
            (*holder)->done = true;
        },
        new std::shared_ptr<Pending>(pending));
    runFor(500ms);
    // This is the precondition of the whole test: if the sibling's script had finished, the two
    // views would not be holding each other up, and its finishing later would prove nothing.
    ASSERT_FALSE(pending->done) << "the sibling view does not share the page's process; this test shows nothing";

    closeView();
    EXPECT_FALSE(scripted->shown[0].isOpen()) << "the dialog outlived its view";
    // The sibling's script can finish only once the page's script is released, so this shows that
    // the closed view's alert was answered and not merely hidden.
    EXPECT_TRUE(runUntil([&] { return pending->done; }, 10s)) << "the page's script still waits for an answer";
    g_object_unref(sibling);
}

// The real dialogs, driven through the X server with xdotool as a person would.
struct RealDialogsTest : WebDialogsTest {
    // The base constructor has already made a shell with the scripted alerts; this one replaces it
    // with a shell that shows real dialogs. The open panel stays the scripted one.
    RealDialogsTest()
    {
        ShellServices services { workspace, real, {}, {} };
        services.openPanel = panel;
        shell = Shell::create(ShellConfig {}, std::move(services));
    }

    // Returns null if no dialog appears. The second wait checks for that before it asks whether
    // the dialog is mapped.
    GtkWidget* waitForDialog()
    {
        runUntil([] { return GtkAlertPresenter::currentDialog() != nullptr; }, 10s);
        GtkWidget* dialog = GtkAlertPresenter::currentDialog();
        // Mapped and drawn before it is given keys.
        runUntil([&] { return dialog && gtk_widget_get_mapped(dialog); }, 10s);
        runFor(200ms);
        return dialog;
    }

    // xdotool sends keys to whichever window has the focus, so the dialog is focused first, and
    // --sync waits until that has taken effect. The X window id exists only under X11. The first
    // command that fails ends the sequence.
    void keys(GtkWidget* dialog, const std::vector<std::string>& arguments)
    {
        auto xid = gdk_x11_surface_get_xid(gtk_native_get_surface(GTK_NATIVE(dialog)));
        std::vector<std::string> commands { "windowfocus --sync " + std::to_string(xid) };
        commands.insert(commands.end(), arguments.begin(), arguments.end());
        // One call each: "type" would take every later word as more text.
        for (const auto& command : commands) {
            std::string line = "xdotool " + command;
            ASSERT_EQ(std::system(line.c_str()), 0) << line;
        }
    }

    // The lambda looks up `window` each time the presenter asks, not when the presenter is made.
    std::shared_ptr<GtkAlertPresenter> real = std::make_shared<GtkAlertPresenter>([this] { return GTK_WINDOW(window); });
};

TEST_F(RealDialogsTest, KeysAnswerConfirmAndPrompt)
{
    struct Case {
        std::string call;
        std::vector<std::string> keys;
        json expected;
    };
    // The default text is selected when the dialog opens, so typing abc over "Benchy" gives "abc"
    // and not "Benchyabc". Return on an empty prompt gives "", while Escape gives null even after
    // typing.
    const std::vector<Case> cases = {
        { "confirm('<b>x</b> &amp;')", { "key Return" }, true },
        { "confirm('<b>x</b> &amp;')", { "key Escape" }, false },
        { "prompt('<b>x</b> &amp;', 'Benchy')", { "type abc", "key Return" }, "abc" },
        { "prompt('<b>x</b> &amp;')", { "key Return" }, "" },
        { "prompt('<b>x</b> &amp;', 'x')", { "type zz", "key Escape" }, nullptr },
    };
    // A non-zero status means the shell found no such command; the test is then skipped before a
    // page is opened.
    if (std::system("command -v xdotool >/dev/null") != 0)
        GTEST_SKIP() << "xdotool is not installed";
    open(relay.url("/bare.html"));
    for (const auto& test : cases) {
        SCOPED_TRACE(test.call);
        resultLater(test.call);
        GtkWidget* dialog = waitForDialog();
        ASSERT_NE(dialog, nullptr) << "no dialog";
        EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), GTK_WINDOW(window));
        EXPECT_EQ(buttonLabels(dialog), (std::vector<std::string> { "OK", "Cancel" }));

        // The page's text is shown as it is, not read as markup.
        gchar* text = nullptr;
        // Starts as TRUE, so the check below passes only if the property was really read as FALSE.
        gboolean markup = TRUE;
        g_object_get(dialog, "text", &text, "use-markup", &markup, nullptr);
        EXPECT_STREQ(text, "<b>x</b> &amp;");
        EXPECT_FALSE(markup);
        g_free(text);
        // Looks at the labels themselves as well as the property. A label that had parsed the text
        // as markup would return "x &" here.
        bool shownLiterally = false;
        for (GtkWidget* label : findAll(dialog, GTK_TYPE_LABEL))
            shownLiterally = shownLiterally || std::string(gtk_label_get_text(GTK_LABEL(label))) == "<b>x</b> &amp;";
        EXPECT_TRUE(shownLiterally);

        auto entries = findAll(dialog, GTK_TYPE_ENTRY);
        if (test.call.starts_with("prompt")) {
            ASSERT_EQ(entries.size(), 1u);
            int width = 0, height = 0;
            gtk_widget_get_size_request(entries[0], &width, &height);
            EXPECT_EQ(width, 280);
            EXPECT_EQ(height, 24);
            GtkWidget* focus = gtk_root_get_focus(GTK_ROOT(dialog));
            // In GTK 4 the focus goes to the text widget inside the entry, so the test looks for a
            // descendant of the entry and not the entry itself.
            EXPECT_TRUE(focus && gtk_widget_is_ancestor(focus, entries[0])) << "the field does not have the focus";
            int start = 0, end = 0;
            gtk_editable_get_selection_bounds(GTK_EDITABLE(entries[0]), &start, &end);
            // Selection bounds count characters, not bytes, hence the UTF-8 length. "Benchy" must
            // give 6, and a prompt without a default text 0.
            EXPECT_EQ(end - start, static_cast<int>(g_utf8_strlen(gtk_editable_get_text(GTK_EDITABLE(entries[0])), -1)))
                << "the default text is not selected";
        } else {
            EXPECT_TRUE(entries.empty());
        }

        keys(dialog, test.keys);
        EXPECT_EQ(waitForResult(), test.expected);
        // The old dialog has to be gone before the next case, or waitForDialog would return it
        // again.
        EXPECT_TRUE(runUntil([] { return GtkAlertPresenter::currentDialog() == nullptr; }));
    }
}

} // namespace

namespace {

// Needs no web page: each case starts `present` as a task, checks the native chooser, ends it in
// its own way, and expects no value back.
TEST(GtkOpenPanelTest, ShowsTheChooserTheOptionsAskForAndClosesWhenTakenBack)
{
    GtkWidget* window = gtk_window_new();
    gtk_window_present(GTK_WINDOW(window));
    GtkOpenPanel openPanel([window] { return GTK_WINDOW(window); });

    struct Case {
        OpenPanelOptions options;
        GtkFileChooserAction action;
        bool dismiss; // taken back, or cancelled in the chooser
    };
    std::vector<Case> cases(3);
    cases[0].options.allowsMultipleSelection = true;
    cases[0].action = GTK_FILE_CHOOSER_ACTION_OPEN;
    cases[0].dismiss = true;
    cases[1].options.choosesDirectories = true;
    cases[1].options.attachedToWindow = false;
    cases[1].action = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
    cases[1].dismiss = false;
    cases[2].options.dismissal.dismiss(); // taken back before it was shown
    cases[2].action = GTK_FILE_CHOOSER_ACTION_OPEN;
    cases[2].dismiss = false;

    for (std::size_t index = 0; index < cases.size(); ++index) {
        SCOPED_TRACE(index);
        auto& test = cases[index];
        // Read before the case runs, because dismissing changes this state in the first case too.
        // It is true only for the last case, where no chooser is waited for.
        bool early = test.options.dismissal.isDismissed();
        struct Outcome {
            bool done = false;
            // Starts out holding an empty list, so that finding no value at the end proves
            // `present` returned none and not that nothing was written.
            std::optional<std::vector<std::filesystem::path>> chosen { std::vector<std::filesystem::path> {} };
        };
        auto outcome = std::make_shared<Outcome>();
        // The lambda captures nothing: its closure goes away with this turn of the loop, while the
        // coroutine may still be suspended. Parameters are copied into the coroutine's frame and
        // stay valid there.
        auto wait = [](GtkOpenPanel* panel, OpenPanelOptions options, std::shared_ptr<Outcome> outcome) -> Task<void> {
            outcome->chosen = co_await panel->present(std::move(options));
            outcome->done = true;
        };
        // Copies of a Dismissal act on the same state, so dismissing this one takes back the
        // chooser that was shown with the copy inside the options.
        Dismissal dismissal = test.options.dismissal;
        spawn(wait(&openPanel, test.options, outcome));
        if (!early) {
            ASSERT_TRUE(runUntil([] { return GtkOpenPanel::currentChooser() != nullptr; }));
            GtkFileChooserNative* chooser = GtkOpenPanel::currentChooser();
            EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(chooser)), test.action);
            EXPECT_EQ(gtk_file_chooser_get_select_multiple(GTK_FILE_CHOOSER(chooser)), test.options.allowsMultipleSelection);
            // It always belongs to the main window; only an attached one is modal to it.
            EXPECT_EQ(gtk_native_dialog_get_modal(GTK_NATIVE_DIALOG(chooser)), test.options.attachedToWindow);
            EXPECT_EQ(gtk_native_dialog_get_transient_for(GTK_NATIVE_DIALOG(chooser)), GTK_WINDOW(window));
            if (test.dismiss)
                dismissal.dismiss();
            else
                g_signal_emit_by_name(chooser, "response", GTK_RESPONSE_CANCEL);
        }
        // For the last case this is the only wait: `present` has to finish by itself, without any
        // chooser being answered.
        ASSERT_TRUE(runUntil([&] { return outcome->done; }));
        EXPECT_FALSE(outcome->chosen);
        // A chooser left over here would also be mistaken for the next case's, as that one waits
        // only for some current chooser.
        EXPECT_EQ(GtkOpenPanel::currentChooser(), nullptr);
    }
    // Destroyed after the last case, because the panel's lambda hands out this pointer whenever a
    // chooser needs its parent.
    gtk_window_destroy(GTK_WINDOW(window));
}

} // namespace
