// When the Shell sets up an updater, and what an update check does without one.

#include "shell/Shell.h"

#include "RecordingDoubles.h"
#include "platform/async/MainContext.h"
#include "support/TestEnvironment.h"
#include "updates/Updater.h"
#include "webview/Coordinator.h"
#include "support/BlockOn.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <map>

using namespace quillmar;
using namespace quillmar::testing;

namespace {

constexpr const char* key = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";

struct ShellUpdates : ::testing::Test {
    std::filesystem::path resources = makeTemporaryFolder("quillmar-resources");
    std::filesystem::path userFolders = makeTemporaryFolder("quillmar-user");
    std::shared_ptr<RecordingAlerts> alerts = std::make_shared<RecordingAlerts>();
    std::shared_ptr<RecordingUpdateWindow> window = std::make_shared<RecordingUpdateWindow>();

    std::shared_ptr<Shell> shellWith(const std::string& info, const std::map<std::string, std::string>& environment)
    {
        std::ofstream(resources / "info.json", std::ios::trunc) << info;
        auto config = ShellConfig::fromEnvironment([&](const char* name) -> std::optional<std::string> {
            auto found = environment.find(name);
            return found == environment.end() ? std::nullopt : std::optional(found->second);
        });
        ShellServices services;
        services.alerts = alerts;
        services.resourcesFolder = [folder = resources] { return std::optional(folder); };
        services.updateWindow = window;
        services.updateStateFolder = userFolders / "state";
        services.updateDownloadFolder = userFolders / "downloads";
        return Shell::create(std::move(config), std::move(services));
    }

    void waitForAlert()
    {
        iterateMainContextUntil([&] { return !alerts->shown.empty(); });
    }
};

TEST_F(ShellUpdates, SetUpConditions)
{
    const std::string feed = R"("updateFeed": "https://example.org/feed.json")";
    const std::string keyEntry = std::string(R"("updatePublicKey": ")") + key + "\"";
    const std::string full = "{\"version\": \"0.1.0\", " + feed + ", " + keyEntry + "}";
    struct Case {
        const char* label;
        std::string info;
        std::map<std::string, std::string> environment;
        bool updater;
    };
    const Case cases[] = {
        { "fully configured", full, {}, true },
        { "opted out", full, { { "QUILLMAR_NO_UPDATES", "1" } }, false },
        { "opted out with an empty value", full, { { "QUILLMAR_NO_UPDATES", "" } }, false },
        { "opted out with 0", full, { { "QUILLMAR_NO_UPDATES", "0" } }, false },
        { "no feed entry", "{" + keyEntry + "}", {}, false },
        { "empty feed entry (a build without one)", R"({"updateFeed": "", )" + keyEntry + "}", {}, false },
        { "no key entry", "{" + feed + "}", {}, false },
        { "empty key", "{" + feed + R"(, "updatePublicKey": ""})", {}, false },
        { "key not a string", "{" + feed + R"(, "updatePublicKey": 12})", {}, false },
        { "key null", "{" + feed + R"(, "updatePublicKey": null})", {}, false },
        { "information file not JSON", "updateFeed=x", {}, false },
        { "other variables do not matter", full, { { "QUILLMAR_NO_UPDATE", "1" }, { "QUILLMAR_PORT", "1" } }, true },
    };
    for (const auto& c : cases) {
        auto shell = shellWith(c.info, c.environment);
        shell->setUpUpdates();
        EXPECT_EQ(shell->updater() != nullptr, c.updater) << c.label;
        if (auto updater = shell->updater()) {
            EXPECT_EQ(updater->settings().feedUrl, "https://example.org/feed.json");
            EXPECT_EQ(updater->settings().publicKey, key);
            EXPECT_EQ(updater->settings().currentVersion, "0.1.0");
            EXPECT_EQ(updater->settings().checkRecordFile, userFolders / "state" / "last-update-check");
        }
    }
}

TEST_F(ShellUpdates, WithoutAnUpdaterBothEntryPointsShowTheUpdatesOffAlert)
{
    auto shell = shellWith(R"({"updateFeed": "https://example.org/feed.json", "updatePublicKey": ""})", {});
    shell->setUpUpdates();
    ASSERT_EQ(shell->updater(), nullptr);

    // The menu's native command.
    shell->run(Cmd { .id = "app.checkUpdates", .native = true });
    waitForAlert();
    // The page's message.
    Coordinator coordinator { shell->relayURL(), shell };
    coordinator.didReceiveScriptMessage("quillmar", shell->relayURL(), { { "type", "checkUpdates" } });
    iterateMainContextUntil([&] { return alerts->shown.size() == 2; });

    ASSERT_EQ(alerts->shown.size(), 2u);
    for (const auto& alert : alerts->shown) {
        EXPECT_EQ(alert.message, "Updates are off in this copy of Quillmar.");
        EXPECT_EQ(alert.informativeText,
            "This copy was built without an update feed. Install new versions from the download page.");
        EXPECT_TRUE(alert.buttons.empty()) << "only the standard OK button";
    }
    EXPECT_TRUE(window->screens.empty());
}

TEST_F(ShellUpdates, WithAnUpdaterBothEntryPointsStartOneCheck)
{
    // Nothing listens on this port: the check fails, but only after its window is up.
    auto info = "{\"version\": \"0.1.0\", \"updateFeed\": \"http://127.0.0.1:" + std::to_string(unusedPort())
        + "/feed.json\", \"updatePublicKey\": \"" + key + "\"}";
    auto shell = shellWith(info, {});
    shell->setUpUpdates();
    ASSERT_NE(shell->updater(), nullptr);

    shell->run(Cmd { .id = "app.checkUpdates", .native = true });
    ASSERT_EQ(window->current(), "Checking for updates…");
    Coordinator coordinator { shell->relayURL(), shell };
    coordinator.didReceiveScriptMessage("quillmar", shell->relayURL(), { { "type", "checkUpdates" } });
    EXPECT_EQ(window->broughtToFront, 1) << "the second request brings the running check forward";
    EXPECT_EQ(window->screens.size(), 1u);

    iterateMainContextUntil([&] { return window->current() != "Checking for updates…"; });
    EXPECT_EQ(window->current(), "The update check failed");
    EXPECT_TRUE(alerts->shown.empty());
    window->answer(0);
    iterateMainContextUntil([&] { return !shell->updater()->isBusy(); });
    EXPECT_FALSE(window->shown);
}

} // namespace
