// One page report applied and the menu bar rebuilt with GTK: as menu_rebuild.cpp, plus the
// rendering into GMenu models, actions and shortcuts, and the main context's pending work (the
// open menu's redraw included). Run under a display (xvfb-run). Target, for the bundled
// catalog with every command changing: under 5 ms CPU, with the menus closed and with one open.
// The generated catalog of 1,000 commands is reported without a target.

#include "MenuBench.h"

#include "app/MenuBarView.h"
#include "commands/QuillmarCommands.h"
#include "menus/StandardMenuBar.h"
#include "shell/Shell.h"

#include <algorithm>

#include <benchmark/benchmark.h>
#include <gtk/gtk.h>

using namespace quillmar;

namespace {

void drainMainContext()
{
    while (g_main_context_iteration(nullptr, FALSE)) { }
}

// The menu of the bar's title `title`: a popover beside the title's label.
GtkPopover* menuTitled(GtkWidget* bar, const char* title)
{
    for (GtkWidget* item = gtk_widget_get_first_child(bar); item; item = gtk_widget_get_next_sibling(item)) {
        GtkWidget* label = nullptr;
        GtkPopover* menu = nullptr;
        for (GtkWidget* child = gtk_widget_get_first_child(item); child; child = gtk_widget_get_next_sibling(child)) {
            if (GTK_IS_LABEL(child))
                label = child;
            else if (GTK_IS_POPOVER(child))
                menu = GTK_POPOVER(child);
        }
        if (label && menu && g_str_equal(gtk_label_get_text(GTK_LABEL(label)), title))
            return menu;
    }
    return nullptr;
}

// Times `reports`, applied in turn, with the menu bar of `table` in a window; with `openMenu`
// the View menu is open meanwhile. With `drain`, the main context's pending work after each
// report (redraws included) is timed too.
void reportsApplied(benchmark::State& state, const Catalog::Table& table, const nlohmann::json (&reports)[2], bool openMenu, bool drain)
{
    auto shell = Shell::create(ShellConfig {}, ShellServices {});
    auto bar = StandardMenuBar::create({});
    auto commands = QuillmarCommands::install(shell->sharedCommands(), shell->commandRunner(), *bar, table);
    GtkWidget* window = gtk_window_new();
    gtk_window_set_default_size(GTK_WINDOW(window), 900, 700);
    auto view = MenuBarView::create(GTK_WINDOW(window), bar);
    gtk_window_set_child(GTK_WINDOW(window), view->widget());
    gtk_window_present(GTK_WINDOW(window));
    drainMainContext();
    if (openMenu) {
        GtkPopover* menu = menuTitled(view->widget(), "View");
        if (!menu) {
            state.SkipWithError("no View menu");
            return;
        }
        gtk_popover_popup(menu);
        drainMainContext();
    }
    int i = 0;
    for (auto _ : state) {
        shell->applyCommandStates(reports[i++ % 2]);
        if (drain) {
            drainMainContext();
        } else {
            state.PauseTiming();
            drainMainContext();
            state.ResumeTiming();
        }
    }
    view.reset();
    gtk_window_destroy(GTK_WINDOW(window));
    drainMainContext();
}

} // namespace

// Arguments: with a menu open; with the main context's pending work timed.
static void BundledCatalogReport(benchmark::State& state)
{
    const Catalog::Table& table = Catalog::entriesByMenu();
    if (table.empty()) {
        state.SkipWithError("the bundled catalog was not found next to the build");
        return;
    }
    const nlohmann::json reports[] = { bench::reportOf(table, 0), bench::reportOf(table, 1) };
    reportsApplied(state, table, reports, state.range(0) != 0, state.range(1) != 0);
}

// Arguments: how many of the 1,000 commands the report changes; with the main context's pending
// work timed.
static void ThousandCommandsReport(benchmark::State& state)
{
    const int changing = static_cast<int>(state.range(0));
    const nlohmann::json reports[] = { bench::report(0, changing), bench::report(1, changing) };
    reportsApplied(state, bench::generatedCatalog(), reports, false, state.range(1) != 0);
}

static void statistics(benchmark::internal::Benchmark* b)
{
    b->Unit(benchmark::kMillisecond)->Repetitions(15)->ReportAggregatesOnly(true)
        ->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); })
        ->ComputeStatistics("max", [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); });
}
BENCHMARK(BundledCatalogReport)->ArgNames({ "open", "drain" })->Args({ 0, 1 })->Args({ 1, 1 })->Apply(statistics);
BENCHMARK(ThousandCommandsReport)->ArgNames({ "changing", "drain" })->Args({ 1000, 0 })->Args({ 1000, 1 })->Args({ 10, 1 })->Apply(statistics);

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
