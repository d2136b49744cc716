// One page report applied and every catalog menu item drawn again, in the menu model alone:
// Shell::applyCommandStates with 1,000 states, the store's notice, and QuillmarCommands
// drawing 1,000 items from the snapshot. Target: under 2 ms.

#include "MenuBench.h"

#include "commands/QuillmarCommands.h"
#include "menus/StandardMenuBar.h"
#include "shell/Shell.h"

#include <algorithm>

#include <benchmark/benchmark.h>

using namespace quillmar;

static void ReportAppliedToTheModel(benchmark::State& state)
{
    auto shell = Shell::create(ShellConfig {}, ShellServices {});
    auto bar = StandardMenuBar::create({});
    auto commands = QuillmarCommands::install(shell->sharedCommands(), shell->commandRunner(), *bar, bench::generatedCatalog());
    const nlohmann::json reports[] = { bench::report(0, static_cast<int>(state.range(0))), bench::report(1, static_cast<int>(state.range(0))) };
    int changes = 0;
    auto subscription = bar->changed().subscribe([&] { ++changes; });
    int i = 0;
    for (auto _ : state)
        shell->applyCommandStates(reports[i++ % 2]);
    if (changes != i)
        state.SkipWithError("the menu bar did not change once per report");
}
BENCHMARK(ReportAppliedToTheModel)->ArgName("changing")->Arg(1000)->Arg(10)->Unit(benchmark::kMillisecond)->Repetitions(15)->ReportAggregatesOnly(true)
    ->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); })
    ->ComputeStatistics("max", [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); });

BENCHMARK_MAIN();
