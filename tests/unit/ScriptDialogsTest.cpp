/*
 * Drives ScriptDialogs with scripted presenters and checks which alert or file panel a page
 * request opens and what its callback receives. A request is made with a callback, the main
 * context is iterated until the double has recorded the dialog, the test answers the double, and
 * the context is iterated again until the callback has run. The fixture keeps its own pointers to
 * the presenters, so they can still be inspected once ScriptDialogs is destroyed. The folder test
 * at the end needs none of this and calls a static function on real files.
 */
#include "webview/ScriptDialogs.h"

#include "ScriptedDoubles.h"
#include "platform/async/MainContext.h"
#include "support/TestEnvironment.h"
#include "support/BlockOn.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace quillmar;
using namespace quillmar::testing;
using Kind = ScriptDialogRequest::Kind;

namespace {

// Collects answers in the order they arrive. The callbacks from recorder() hold a pointer to this
// object, so it must neither move nor go out of scope while a request is still pending. The
// fixture's dialogs outlive a test's locals and answer what is pending when destroyed.
struct Replies {
    std::vector<ScriptDialogAnswer> answers;
    auto recorder()
    {
        return [this](ScriptDialogAnswer answer) { answers.push_back(std::move(answer)); };
    }
};

struct ScriptDialogsTest : ::testing::Test {
    std::shared_ptr<ScriptedAlerts> alerts = std::make_shared<ScriptedAlerts>();
    std::shared_ptr<ScriptedOpenPanel> panel = std::make_shared<ScriptedOpenPanel>();
    // Optional so that a test can destroy it early with reset(). As the last member it is also the
    // first to be destroyed at teardown, while the presenters still exist.
    std::optional<ScriptDialogs> dialogs { std::in_place, alerts, panel };

    // Counts all alerts recorded since the fixture was set up, answered ones included, so a test
    // that shows several has to pass the running total.
    void waitForAlerts(std::size_t count)
    {
        iterateMainContextUntil([&] { return alerts->shown.size() >= count; });
    }
    // Returns as soon as there are at least count answers. Callers that care about a surplus
    // answer compare the size or the whole list afterwards.
    void waitFor(const std::vector<ScriptDialogAnswer>& answers, std::size_t count)
    {
        iterateMainContextUntil([&] { return answers.size() >= count; });
    }
};

TEST_F(ScriptDialogsTest, EachKindShowsItsAlertAndAnswersAsThePageExpects)
{
    struct Case {
        const char* name;
        ScriptDialogRequest request;
        AlertAnswer user; // button 0 is OK, 1 Cancel
        std::vector<std::string> buttons;
        std::optional<std::string> field;
        ScriptDialogAnswer expected;
    };
    // A confirm reports its result in the bool and a prompt in the text, where the bool stays
    // false even for OK. For a prompt, "" means OK with nothing typed and nullopt means Cancel, so
    // "typed" together with button 1 is dropped. A prompt without a default still gets a text
    // field, holding "", while alert and confirm get none.
    const std::vector<Case> cases = {
        { "alert", { Kind::Alert, "Done", {} }, { 0, {} }, { "OK" }, std::nullopt, {} },
        { "confirm OK", { Kind::Confirm, "Sure?", {} }, { 0, {} }, { "OK", "Cancel" }, std::nullopt, { true, {} } },
        { "confirm Cancel", { Kind::Confirm, "Sure?", {} }, { 1, {} }, { "OK", "Cancel" }, std::nullopt, { false, {} } },
        { "prompt with default", { Kind::Prompt, "Name", "Benchy" }, { 0, "Benchy 2" }, { "OK", "Cancel" }, "Benchy", { false, "Benchy 2" } },
        { "prompt OK with nothing typed", { Kind::Prompt, "Name", std::nullopt }, { 0, "" }, { "OK", "Cancel" }, "", { false, "" } },
        { "prompt Cancel with text typed", { Kind::Prompt, "Name", "x" }, { 1, "typed" }, { "OK", "Cancel" }, "x", { false, std::nullopt } },
        { "markup is only text", { Kind::Alert, "<b>x</b> &amp;", {} }, { 0, {} }, { "OK" }, std::nullopt, {} },
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        Replies replies;
        // The rows share one fixture, so shown keeps growing and each row waits for one alert more
        // than it found.
        std::size_t before = alerts->shown.size();
        dialogs->runScriptDialog(test.request, true, replies.recorder());
        waitForAlerts(before + 1);
        const Alert& alert = alerts->shown.back().alert;
        EXPECT_EQ(alert.message, test.request.message);
        EXPECT_EQ(alert.buttons, test.buttons);
        EXPECT_EQ(alert.defaultButton, std::optional<std::size_t>(0));
        // With OK as the single button, cancelButton is left unchecked.
        if (test.buttons.size() == 2) {
            EXPECT_EQ(alert.cancelButton, std::optional<std::size_t>(1));
        }
        EXPECT_EQ(alert.textField, test.field);
        EXPECT_TRUE(alert.attachedToWindow);
        EXPECT_TRUE(replies.answers.empty()) << "answered before the user did";
        alerts->answer(test.user.button, test.user.text);
        waitFor(replies.answers, 1);
        ASSERT_EQ(replies.answers.size(), 1u);
        EXPECT_EQ(replies.answers[0], test.expected);
    }
}

TEST_F(ScriptDialogsTest, AViewOutsideAWindowGetsAFreeStandingDialog)
{
    Replies replies;
    dialogs->runScriptDialog({ Kind::Confirm, "Sure?", {} }, false, replies.recorder());
    // The panel is still open when the test ends, and the fixture's dialogs then answer it after
    // the locals are gone. The callback therefore captures nothing.
    dialogs->runFileInput({}, false, [](FileInputAnswer) { });
    waitForAlerts(1);
    EXPECT_FALSE(alerts->shown[0].alert.attachedToWindow);
    // The confirm was asked first, so it is answered before the test waits for the panel.
    alerts->answer(0);
    iterateMainContextUntil([&] { return !panel->shown.empty(); });
    EXPECT_FALSE(panel->shown[0].options.attachedToWindow);
}

TEST_F(ScriptDialogsTest, ShowsOneDialogAtATimeInTheOrderAsked)
{
    Replies replies;
    std::vector<std::string> order;
    for (const char* message : { "first", "second", "third" }) {
        // The message is captured by value because the loop variable is gone by the time the
        // callback runs.
        dialogs->runScriptDialog({ Kind::Confirm, message, {} }, true, [&, message](ScriptDialogAnswer answer) {
            order.push_back(message);
            replies.answers.push_back(answer);
        });
    }
    for (std::size_t shown = 1; shown <= 3; ++shown) {
        waitForAlerts(shown);
        // The condition is never true, so the main context runs for the full 50 ms. That gives a
        // dialog opened too early the time to show up in the counts below.
        runMainContextUntil([] { return false; }, std::chrono::milliseconds(50));
        EXPECT_EQ(alerts->shown.size(), shown);
        EXPECT_EQ(alerts->openCount(), 1u);
        // Cancelling just the second dialog makes the expected answers true, false, true, so an
        // answer delivered to the wrong request would be noticed.
        alerts->answer(shown == 2 ? 1 : 0);
        waitFor(replies.answers, shown);
    }
    EXPECT_EQ(order, (std::vector<std::string> { "first", "second", "third" }));
    EXPECT_EQ(replies.answers, (std::vector<ScriptDialogAnswer> { { true, {} }, { false, {} }, { true, {} } }));
}

TEST_F(ScriptDialogsTest, GoingAwayAnswersEveryRequestOnceAndClosesTheShownDialog)
{
    Replies replies;
    std::vector<FileInputAnswer> files;
    // The prompt is the one on show when the dialogs go away; the confirm and the file input are
    // still waiting behind it.
    dialogs->runScriptDialog({ Kind::Prompt, "Name", "typed" }, true, replies.recorder());
    dialogs->runScriptDialog({ Kind::Confirm, "Sure?", {} }, true, replies.recorder());
    dialogs->runFileInput({ true, false }, true, [&](FileInputAnswer chosen) { files.push_back(chosen); });
    waitForAlerts(1);

    // No turn of the main context runs between this and the checks, so the destructor itself has
    // to call the three callbacks.
    dialogs.reset();
    // Answered at once, before the view is gone: cancelled prompt and confirm, no files.
    EXPECT_EQ(replies.answers, (std::vector<ScriptDialogAnswer> { { false, std::nullopt }, { false, std::nullopt } }));
    ASSERT_EQ(files.size(), 1u);
    EXPECT_FALSE(files[0]);
    // The scripted alert completes without the test's answer only when its dismissal fires, so
    // this shows that the alert was taken back rather than abandoned.
    EXPECT_FALSE(alerts->shown[0].isOpen()) << "the shown alert stays open";

    // Nothing more is shown or answered later.
    runMainContextUntil([] { return false; }, std::chrono::milliseconds(100));
    EXPECT_EQ(alerts->shown.size(), 1u);
    EXPECT_TRUE(panel->shown.empty());
    // The dismissal completes the alert with its cancel button, and that late result must not
    // reach the prompt's callback as a second answer.
    EXPECT_EQ(replies.answers.size(), 2u);
    EXPECT_EQ(files.size(), 1u);
}

TEST_F(ScriptDialogsTest, AnswersWithoutAskingWhereNobodyCanBeAsked)
{
    // Leaving the page is allowed without a question; without presenters everything is cancelled.
    // Even so the answer comes on a later turn, never from inside the request.
    ScriptDialogs bare { nullptr, nullptr };
    Replies replies;
    std::vector<FileInputAnswer> files;
    // This one goes to the dialogs that do have presenters, which shows that BeforeUnloadConfirm
    // skips the alert by its kind and not for want of somebody to ask.
    dialogs->runScriptDialog({ Kind::BeforeUnloadConfirm, "Leave?", {} }, true, replies.recorder());
    bare.runScriptDialog({ Kind::Confirm, "Sure?", {} }, true, replies.recorder());
    bare.runScriptDialog({ Kind::Prompt, "Name", "x" }, true, replies.recorder());
    bare.runFileInput({}, true, [&](FileInputAnswer chosen) { files.push_back(chosen); });
    EXPECT_TRUE(replies.answers.empty());
    waitFor(replies.answers, 3);
    iterateMainContextUntil([&] { return !files.empty(); });
    EXPECT_TRUE(alerts->shown.empty());
    // Both objects write to the same list, so the order asked is expected to hold across them as
    // well.
    EXPECT_EQ(replies.answers, (std::vector<ScriptDialogAnswer> { { true, {} }, { false, {} }, { false, std::nullopt } }));
    EXPECT_FALSE(files[0]);
}

TEST_F(ScriptDialogsTest, FileInputsPassTheirOptionsAndGetResolvedItems)
{
    auto folder = makeTemporaryFolder("quillmar-inputs");
    std::ofstream(folder / "model.gcode") << "G28\n";
    std::filesystem::create_directory(folder / "parts");
    std::filesystem::create_symlink(folder / "model.gcode", folder / "link.gcode");
    std::filesystem::create_symlink(folder / "missing", folder / "dangling");
    // The temporary folder's own path may run through a symlink, so expected results are built on
    // its canonical form.
    auto canonicalFolder = std::filesystem::canonical(folder);

    struct Case {
        const char* name;
        FileInputRequest request;
        ScriptedOpenPanel::Chosen chosen;
        FileInputAnswer expected;
    };
    // Chosen items come back with links resolved: link.gcode is reported as model.gcode. The
    // dangling link has no target to resolve to, so it is handed on exactly as chosen, under
    // folder and not canonicalFolder. An empty selection gives the same nullopt as a cancelled
    // panel, never an empty list.
    const std::vector<Case> cases = {
        { "single file", { false, false }, std::vector { folder / "model.gcode" }, std::vector { canonicalFolder / "model.gcode" } },
        { "several, a link among them", { true, false }, std::vector { folder / "link.gcode", folder / "parts" },
            std::vector { canonicalFolder / "model.gcode", canonicalFolder / "parts" } },
        { "folder", { false, true }, std::vector { folder / "parts" }, std::vector { canonicalFolder / "parts" } },
        { "a link to nothing is kept", { false, false }, std::vector { folder / "dangling" }, std::vector { folder / "dangling" } },
        { "cancelled", { true, true }, std::nullopt, std::nullopt },
        { "nothing chosen", { true, false }, std::vector<std::filesystem::path> {}, std::nullopt },
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        std::vector<FileInputAnswer> answers;
        std::size_t before = panel->shown.size();
        dialogs->runFileInput(test.request, true, [&](FileInputAnswer chosen) { answers.push_back(chosen); });
        iterateMainContextUntil([&] { return panel->shown.size() > before; });
        const auto& options = panel->shown.back().options;
        EXPECT_EQ(options.allowsMultipleSelection, test.request.allowsMultipleSelection);
        EXPECT_EQ(options.choosesDirectories, test.request.allowsDirectories);
        panel->answer(test.chosen);
        iterateMainContextUntil([&] { return !answers.empty(); });
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0], test.expected);
    }
}

TEST(ScriptDialogsFolders, AFolderIsHandedOnAsTheFilesUnderIt)
{
    // Canonical from the start, because z-link.gcode is expected back as its resolved target and
    // has to compare equal to a path built on root.
    auto root = std::filesystem::canonical(makeTemporaryFolder("quillmar-folder-files"));
    auto folder = root / "job";
    std::filesystem::create_directories(folder / "parts" / "small");
    // Neither this folder's content nor .hidden.gcode is in the expected lists: names with a
    // leading dot are left out at both file and folder level.
    std::filesystem::create_directory(folder / ".cache");
    std::filesystem::create_directory(folder / "empty");
    for (auto name : { "b.gcode", "a.gcode", ".hidden.gcode", "parts/c.gcode", "parts/small/d.gcode", ".cache/e.gcode" })
        std::ofstream(folder / name) << "G28\n";
    std::ofstream(root / "outside.gcode") << "G28\n";
    std::filesystem::create_symlink(root / "outside.gcode", folder / "z-link.gcode");
    std::filesystem::create_symlink(folder, folder / "parts" / "loop"); // a link back up is not walked
    // Found while walking a folder, a link to nothing is dropped, whereas missing.gcode, passed in
    // directly, is kept in the first case.
    std::filesystem::create_symlink(root / "gone", folder / "dangling");

    struct Case {
        const char* name;
        std::vector<std::filesystem::path> items;
        std::size_t limit;
        std::vector<std::filesystem::path> expected;
    };
    // A link is sorted by its own name but reported as its target, so z-link.gcode puts
    // outside.gcode last, after parts. In the limit case outside.gcode uses one of the 3 places,
    // which leaves room for a.gcode and b.gcode only.
    const std::vector<Case> cases = {
        { "files stay as they are", { root / "outside.gcode", root / "missing.gcode" }, 100, { root / "outside.gcode", root / "missing.gcode" } },
        { "a folder gives its files in name order, depth first", { folder }, 100,
            { folder / "a.gcode", folder / "b.gcode", folder / "parts/c.gcode", folder / "parts/small/d.gcode", root / "outside.gcode" } },
        { "an empty folder gives nothing", { folder / "empty" }, 100, {} },
        { "the limit counts all items", { root / "outside.gcode", folder }, 3, { root / "outside.gcode", folder / "a.gcode", folder / "b.gcode" } },
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        EXPECT_EQ(ScriptDialogs::filesInFolders(test.items, test.limit), test.expected);
    }
}

} // namespace

