#pragma once

// The controller of the application's relay connection: the phase the window shows, the
// relay this process launched, the live command states, and the calls into the page.
// One per process, created by the application delegate; everything runs on the main context.

#include "commands/Cmd.h"
#include "commands/CommandStore.h"
#include "platform/async/ChangeNotifier.h"
#include "platform/async/Task.h"
#include "shell/Phase.h"
#include "shell/ShellConfig.h"
#include "webview/PageController.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace quillmar {

class AlertPresenter;
class OpenPanel;
class PageView;
class Relay;
class UpdateWindow;
class Updater;
class Workspace;

// What the Shell needs of the platform. Any of these may be left empty where a caller
// (a test, say) does not exercise it; the Shell then skips that effect.
struct ShellServices {
    std::shared_ptr<Workspace> workspace;
    std::shared_ptr<AlertPresenter> alerts;
    // The resources folder, or nothing when the installation has none.
    std::function<std::optional<std::filesystem::path>()> resourcesFolder;
    // Brings the application to the front.
    std::function<void()> activateApplication;
    std::shared_ptr<OpenPanel> openPanel;
    // The software-update window; without one no updater is set up.
    std::shared_ptr<UpdateWindow> updateWindow;
    // Where the updater keeps the time of its last check, and its downloads. Empty: the user's
    // XDG state and cache folders.
    std::filesystem::path updateStateFolder;
    std::filesystem::path updateDownloadFolder;
};

class Shell : public std::enable_shared_from_this<Shell>, public PageController {
public:
    static std::shared_ptr<Shell> create(ShellConfig config, ShellServices services);

    // The phase and its change notification: every assignment notifies, also of an equal value.
    const Phase& phase() const { return m_phase; }
    ChangeNotifier& phaseChanged() { return m_phaseChanged; }

    CommandStore& commands() { return m_commands; }
    // The command store as a shared pointer that shares the Shell's lifetime (for holders of
    // a weak reference to the store alone).
    std::shared_ptr<CommandStore> sharedCommands() { return { shared_from_this(), &m_commands }; }
    // Runs a command through this Shell while it lives; afterwards does nothing.
    std::function<void(const Cmd&)> commandRunner();

    // The view that shows the page, while it lives; the view's owner sets it.
    std::shared_ptr<PageView> pageView() const { return m_pageView.lock(); }
    void setPageView(std::weak_ptr<PageView> view) { m_pageView = std::move(view); }
    // The relay this process launched and still supervises; none for a relay found running.
    const std::shared_ptr<Relay>& relay() const { return m_relay; }

    std::int64_t port() const { return m_config.port; }
    const std::vector<std::string>& extraArguments() const { return m_config.extraArguments; }
    // "http://127.0.0.1:" + port + "/"
    std::string relayURL() const;

    // Start sequence.
    void start();
    void attach();
    void relayStopped(std::int32_t status);
    // Stops the relay this process launched, if any (blocking until it has ended), and lets
    // go of it. The phase is left as it is.
    void stopOwnRelay();
    // For an end that no one can watch or answer (the display is gone): stops the relay this
    // process launched as stopOwnRelay does, unless it reports a print. A print goes on: the
    // relay is let go still running, and a line in its log tells that Quillmar `event` and
    // left it printing. Blocks, and needs no main loop.
    void stopOwnRelayUnlessPrinting(const std::string& event);

    // The relay-log paragraph of the blocked texts.
    static std::string logSummary();

    // Calls into the page.
    void run(const Cmd& cmd);
    void showHelp(const std::string& title);
    void evaluate(const std::string& script);

    // Relay log and updates.
    void openRelayLog();
    // Creates the updater when this copy is configured for updates (a feed address and a
    // signing key in the build information, and no QUILLMAR_NO_UPDATES); once: after the start
    // has settled, or at the first check asked for if that comes earlier.
    void setUpUpdates();
    // A check the user asked for (menu or page), or the alert that updates are off.
    void checkForUpdates() override;
    // None until setUpUpdates creates it; never replaced afterwards.
    const std::shared_ptr<Updater>& updater() const { return m_updater; }

    // Replaces the live command states with the page's report.
    void applyCommandStates(const nlohmann::json& list) override;

    const ShellServices& services() const { return m_services; }
    PageServices pageServices() const override;

private:
    // The window tests put the window into a given phase through this fixture.
    friend struct ShellTestAccess;

    Shell(ShellConfig config, ShellServices services);

    // Only the start sequence moves the phase.
    void setPhase(Phase phase);

    static Task<void> startTask(std::weak_ptr<Shell> weakShell);

    ShellConfig m_config;
    ShellServices m_services;
    Phase m_phase = Starting {};
    ChangeNotifier m_phaseChanged;
    CommandStore m_commands;
    std::weak_ptr<PageView> m_pageView;
    std::shared_ptr<Relay> m_relay;
    // Whether the updates-off alert is on screen (shared with the task that shows it).
    std::shared_ptr<bool> m_updatesOffShowing = std::make_shared<bool>(false);
    std::shared_ptr<Updater> m_updater;
};

} // namespace quillmar
