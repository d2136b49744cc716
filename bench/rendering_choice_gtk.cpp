// What the rendering choice costs on the start path: the evidence every start gathers (the
// environment and the GPU device nodes), the listening check the probes make, and the GL
// renderer query that runs only where a GPU device exists and nothing else decided. Needs a
// display for the query (under xvfb-run it meets Mesa's llvmpipe).

#include "platform/net/ListeningSockets.h"
#include "platform/system/RenderingChoice.h"
#include "platform/gtk/GlRendererQuery.h"

#include <benchmark/benchmark.h>

using namespace quillmar;

static void EvidenceOfThisProcess(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(RenderingChoice::evidenceOfThisProcess());
}
BENCHMARK(EvidenceOfThisProcess)->Unit(benchmark::kMicrosecond);

static void ListeningCheck(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(ListeningSockets::onLoopbackPort(48852));
}
BENCHMARK(ListeningCheck)->Unit(benchmark::kMicrosecond);

static void GlRendererQueryAsk(benchmark::State& state)
{
    std::string name;
    for (auto _ : state) {
        auto renderer = GlRendererQuery::ask();
        name = renderer.value_or("(none)");
    }
    state.SetLabel(name);
}
BENCHMARK(GlRendererQueryAsk)->Unit(benchmark::kMillisecond)->Iterations(10);

BENCHMARK_MAIN();
