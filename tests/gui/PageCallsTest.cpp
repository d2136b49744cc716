// The Shell's calls into the page, carried out by the real web engine.

#include "WebViewTestSupport.h"

using namespace quillmar;
using namespace quillmar::testing;
using nlohmann::json;

namespace {

// Sends the Shell's run and showHelp calls into a page in the real web engine and reads what
// arrived from the page's window.received array. Evaluation is asynchronous, so tests wait for a
// count before comparing. To show that a call did not arrive, they send a later one that must, or
// make a round trip, and then compare the whole array. One test swaps in ErrorWatchingPageView,
// which feeds the same web view but records how each script ended.
Cmd command(std::string id)
{
    Cmd cmd;
    cmd.id = std::move(id);
    return cmd;
}

// Hands each script to the real view like the host does, but with a completion, so the test
// can see whether the engine raised an error.
class ErrorWatchingPageView final : public PageView {
public:
    explicit ErrorWatchingPageView(WebKitWebView* view) : m_view(view) { }

    bool performEditCommand(EditCommand) override { return false; }

    void evaluateJavaScript(const std::string& script) override
    {
        scripts.push_back(script);
        // The length -1 means the script ends at its null byte. The callback runs later from the
        // main loop with this object as its data, so the object must outlive every pending script.
        webkit_web_view_evaluate_javascript(m_view, script.c_str(), -1, nullptr, nullptr, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                auto* self = static_cast<ErrorWatchingPageView*>(data);
                GError* error = nullptr;
                JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
                if (error) {
                    self->errors.push_back(error->message);
                    g_error_free(error);
                } else {
                    // Adds 1 for undefined and 0 for any other value.
                    self->undefinedResults += value && jsc_value_is_undefined(value);
                }
                if (value)
                    g_object_unref(value);
                // Counted on success and failure alike, so a test can wait for the end of a script
                // without knowing how it went.
                ++self->finished;
            },
            this);
    }

    std::vector<std::string> scripts;
    std::vector<std::string> errors;
    int undefinedResults = 0;
    int finished = 0;

private:
    // Borrowed: no reference is taken, so the view must stay alive while scripts are sent.
    WebKitWebView* m_view;
};

using PageCalls = HostedWebViewTest;

TEST_F(PageCalls, RunReachesThePage)
{
    open(relay.url("/page.html"));
    shell->run(command("file.sample"));
    ASSERT_TRUE(runUntil([&] { return evaluate(view, "window.received.length") == 1; }));
    EXPECT_EQ(evaluate(view, "window.received"), json::parse(R"([["run", "file.sample"]])"));
}

TEST_F(PageCalls, RefusedIdentifiersNeverReachThePage)
{
    open(relay.url("/page.html"));
    // The last identifier would close a quoted argument and run its own statement if pasted into
    // the script; window.hacked below would reveal that.
    for (const char* id : { "file-sample", "file_sample", "file sample", "file'sample", "file\"sample", "x');window.hacked=1;('" })
        shell->run(command(id));
    // Calls are evaluated in order: once the accented one has arrived, any earlier would have.
    shell->run(command("café.crème"));
    ASSERT_TRUE(runUntil([&] { return evaluate(view, "window.received.length") == 1; }));
    EXPECT_EQ(evaluate(view, "window.received"), json::parse(R"([["run", "café.crème"]])"));
    EXPECT_EQ(evaluate(view, "window.hacked === undefined"), true);
}

TEST_F(PageCalls, AHelpTitleArrivesIntact)
{
    open(relay.url("/page.html"));
    // Quotes, a backslash, a closing script tag, non-ASCII letters and a newline each need correct
    // escaping or encoding to survive inside a script.
    const std::string title = "It's \"Bed\" \\ levelling </script> 3/4 – día\n";
    shell->showHelp(title);
    ASSERT_TRUE(runUntil([&] { return evaluate(view, "window.received.length") == 1; }));
    EXPECT_EQ(evaluate(view, "window.received"), json::array({ json::array({ "showHelp", title }) }));
}

TEST_F(PageCalls, CallsBeforeThePageDefinesItsObjectRaiseNothing)
{
    open(relay.url("/bare.html"));
    // The Shell's calls, watched on their way into the same view.
    auto watching = std::make_shared<ErrorWatchingPageView>(view);
    shell->setPageView(watching);
    shell->run(command("file.sample"));
    shell->showHelp("Levelling");
    ASSERT_TRUE(runUntil([&] { return watching->finished == 2; }));
    EXPECT_EQ(watching->errors, std::vector<std::string> {});
    // Undefined without an error shows that both scripts passed quietly over the missing object.
    EXPECT_EQ(watching->undefinedResults, 2);

    // Once the page defines it, the same calls arrive.
    evaluate(view, "window.received = []; window.__quillmar = { run: (id) => received.push(id), showHelp: (t) => received.push(t) }; undefined");
    shell->run(command("file.sample"));
    shell->showHelp("Levelling");
    // The count runs on from the first two calls, so 4 means both new ones have ended.
    ASSERT_TRUE(runUntil([&] { return watching->finished == 4; }));
    EXPECT_TRUE(watching->errors.empty());
    EXPECT_EQ(evaluate(view, "window.received"), json::parse(R"(["file.sample", "Levelling"])"));
}

TEST_F(PageCalls, WithoutAViewNothingIsKeptForLater)
{
    open(relay.url("/page.html"));
    closeView();
    EXPECT_EQ(shell->pageView(), nullptr);
    shell->run(command("file.sample"));
    shell->showHelp("Levelling");

    open(relay.url("/page.html"));
    // Gives a call wrongly kept from the time without a view the chance to arrive before the array
    // is read.
    roundTrip(view);
    EXPECT_EQ(evaluate(view, "window.received"), json::array());
}

} // namespace
