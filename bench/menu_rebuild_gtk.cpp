// One page report applied and the menu bar rebuilt with GTK: as menu_rebuild.cpp, plus the
// rendering into GMenu models, actions and shortcuts, and the main context's pending work.
// Run under a display (xvfb-run). Target: under 10 ms.

#include "MenuBench.h"

#include "app/MenuBarView.h"
#include "commands/QuillmarCommands.h"
#include "menus/StandardMenuBar.h"
#include "shell/Shell.h"

#include <algorithm>

#include <benchmark/benchmark.h>
#include <gtk/gtk.h>

using namespace quillmar;

// Arguments: how many of the 1,000 commands the report changes; with `drain`, the main context's pending work after each report (redraws included) is timed too.
static void ReportAppliedAndRendered(benchmark::State& state)
{
    const bool drain = state.range(1) != 0;
    auto shell = Shell::create(ShellConfig {}, ShellServices {});
    auto bar = StandardMenuBar::create({});
    auto commands = QuillmarCommands::install(shell, *bar, bench::generatedCatalog());
    GtkWidget* window = gtk_window_new();
    auto view = MenuBarView::create(GTK_WINDOW(window), bar);
    gtk_window_set_child(GTK_WINDOW(window), view->widget());
    gtk_window_present(GTK_WINDOW(window));
    while (g_main_context_iteration(nullptr, FALSE)) { }
    const nlohmann::json reports[] = { bench::report(0, static_cast<int>(state.range(0))), bench::report(1, static_cast<int>(state.range(0))) };
    int i = 0;
    for (auto _ : state) {
        shell->applyCommandStates(reports[i++ % 2]);
        if (drain) {
            while (g_main_context_iteration(nullptr, FALSE)) { }
        } else {
            state.PauseTiming();
            while (g_main_context_iteration(nullptr, FALSE)) { }
            state.ResumeTiming();
        }
    }
    view.reset();
    gtk_window_destroy(GTK_WINDOW(window));
}
BENCHMARK(ReportAppliedAndRendered)->ArgNames({ "changing", "drain" })->Args({ 1000, 0 })->Args({ 1000, 1 })->Args({ 10, 0 })->Args({ 10, 1 })->Unit(benchmark::kMillisecond)->Repetitions(15)->ReportAggregatesOnly(true)
    ->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); })
    ->ComputeStatistics("max", [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); });

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (!gtk_init_check()) {
        fprintf(stderr, "no display: run under xvfb-run\n");
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
