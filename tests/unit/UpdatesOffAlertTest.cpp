#include "RecordingDoubles.h"

#include "platform/ports/Alert.h"
#include "platform/async/Completion.h"
#include "platform/async/MainContext.h"
#include "shell/Shell.h"
#include "support/BlockOn.h"

#include <gtest/gtest.h>

using namespace quillmar;

namespace {

// Alerts that stay on screen until the test answers them.
class HeldAlerts final : public AlertPresenter {
public:
    Task<AlertAnswer> present(Alert alert) override
    {
        shown.push_back(alert);
        Completion<AlertAnswer> answer;
        pending.push_back(answer);
        co_return co_await answer;
    }
    std::vector<Alert> shown;
    std::vector<Completion<AlertAnswer>> pending;
};

void letTheMainContextRun()
{
    bool idle = false;
    postToMainContext([&] { idle = true; }, G_PRIORITY_LOW);
    iterateMainContextUntil([&] { return idle; });
}

TEST(UpdatesOffAlert, ShowsOnceAtATime)
{
    auto alerts = std::make_shared<HeldAlerts>();
    auto shell = Shell::create(ShellConfig {}, ShellServices { .alerts = alerts });
    for (int request = 0; request < 5; ++request)
        shell->checkForUpdates();
    letTheMainContextRun();
    ASSERT_EQ(alerts->shown.size(), 1u) << "a page asking in a loop stacks no alerts";
    EXPECT_EQ(alerts->shown[0].message, "Updates are off in this copy of Quillmar.");
    EXPECT_TRUE(alerts->shown[0].attachedToWindow) << "it belongs to the main window, like every alert";

    // Once answered, the next request shows it again.
    alerts->pending[0].complete(AlertAnswer {});
    letTheMainContextRun();
    shell->checkForUpdates();
    letTheMainContextRun();
    EXPECT_EQ(alerts->shown.size(), 2u);

    // Closed before the test ends: a task still waiting for an answer is never freed.
    ASSERT_EQ(alerts->pending.size(), 2u);
    alerts->pending[1].complete(AlertAnswer {});
    letTheMainContextRun();
}

} // namespace
