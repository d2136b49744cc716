/*
 * Takes three snapshots of the menu bar, collects them with the help results in one string, and
 * writes that string only at the end. Each snapshot waits, refreshes the menus and then renders
 * them, under a heading that carries the size of the command table at that moment. The waits
 * suspend the coroutine, so the page can report into the command store between snapshots.
 */
#include "shell/RunMenuDump.h"

#include "help/HelpSearch.h"
#include "menus/MenuDump.h"
#include "platform/async/MainContext.h"
#include "shell/Shell.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <variant>

namespace quillmar {

namespace {

using namespace std::chrono_literals;

// The page command that opens the page's sample file.
constexpr const char* sampleCommand = "file.sample";
constexpr std::array<const char*, 3> helpQueries { "wrap", "calibrate", "g-code" };
constexpr std::size_t helpResultLimit = 50;
constexpr std::size_t helpTitlesShown = 12;
// The page's first report: up to 80 looks, half a second apart.
constexpr int stateChecks = 80;

std::size_t enabledCount(const CommandStore::StateTable& states)
{
    return static_cast<std::size_t>(std::count_if(states.begin(), states.end(), [](const auto& entry) { return entry.second.enabled; }));
}

std::string helpSearchText(const HelpSearch& help, const char* query)
{
    auto results = help.search(query, helpResultLimit);
    std::string text = std::string("\n== Help search \"") + query + "\": " + std::to_string(results.size()) + " topics\n";
    // The heading gives the full result count while the list stops at 12: with 30 results it says
    // 30 topics and names the first 12.
    for (std::size_t i = 0; i < std::min(results.size(), helpTitlesShown); ++i)
        text += "  " + results[i].title + "\n";
    return text;
}

} // namespace

Task<void> runMenuDump(std::shared_ptr<Shell> shell, std::shared_ptr<MenuBar> bar, std::filesystem::path path, std::ostream& errors)
{
    // Looks the table up afresh on each call, because the page's reports replace it while this
    // coroutine is suspended.
    auto states = [&shell]() -> const CommandStore::StateTable& { return shell->commands().state(); };
    std::string text;

    co_await sleepOnBootClock(1s);
    co_await MenuDump::refreshMenus(bar);
    text += "== menus before the page reports (" + std::to_string(states().size()) + " states)\n";
    text += MenuDump::menuTreeText(bar.get());

    // A blocked start (another Quillmar's relay on the port, say) shows no page that could report.
    for (int check = 0; check < stateChecks; ++check) {
        // Tested before sleeping, so a table already filled costs no wait. After 80 empty looks,
        // about 40 seconds, the dump goes on regardless.
        if (!states().empty() || std::holds_alternative<Blocked>(shell->phase()))
            break;
        co_await sleepOnBootClock(500ms);
    }
    co_await sleepOnBootClock(2s);
    co_await MenuDump::refreshMenus(bar);
    text += "\n== menus after the page reports (" + std::to_string(states().size()) + " states)\n";
    text += MenuDump::menuTreeText(bar.get());

    // As the menu item of a page command with this id would run it.
    shell->run(Cmd { .id = sampleCommand });
    // run() hands back no result to await, so a fixed pause gives the page time to open the
    // sample.
    co_await sleepOnBootClock(5s);
    co_await MenuDump::refreshMenus(bar);
    text += "\n== menus with the sample opened (" + std::to_string(enabledCount(states())) + " of "
        + std::to_string(states().size()) + " commands live)\n";
    text += MenuDump::menuTreeText(bar.get());

    const HelpSearch& help = HelpSearch::shared();
    for (const char* query : helpQueries)
        text += helpSearchText(help, query);
    text += MenuDump::helpItemLines(bar.get());
    text += "\n" + MenuDump::helpMenuLine(bar.get(), help.topics().size());
    text += "== Edit menu visible items titled Delete: " + std::to_string(MenuDump::visibleDeleteItems(bar.get())) + "\n";

    if (auto failure = MenuDump::writeAtomically(path, text))
        errors << "Quillmar: the menu dump was not written to " << path.string() << ": " << *failure << std::endl;

    // Reached after a failed write too; a relay this process did not launch is left alone.
    shell->stopOwnRelay();
}

} // namespace quillmar
