// How soon Relay::stop returns once the relay has ended.
//
// The fake relay (the integration tests' fixture) notes CLOCK_MONOTONIC in its SIGTERM handler
// right before it exits; the measured time runs from that note to the return of stop(), so it
// holds the process teardown, the wake-up on the pidfd and the reaping. Target: within 10 ms.

#include "platform/async/MainContext.h"
#include "relay/Relay.h"
#include "support/BlockOn.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

using namespace quillmar;

namespace {

std::filesystem::path scratchFolder;

double monotonicSeconds()
{
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

int freePort()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

std::filesystem::path makeWebRoot(const std::filesystem::path& exitTimeFile)
{
    auto webRoot = scratchFolder / "web";
    std::filesystem::create_directories(webRoot / "tools/relay");
    std::filesystem::copy_file(std::filesystem::path(QUILLMAR_SOURCE_DIR) / "tests/integration/fixtures/fake_relay.py",
        webRoot / "tools/relay/quill_relay.py", std::filesystem::copy_options::overwrite_existing);
    std::ofstream(webRoot / "tools/relay/behaviour.json")
        << R"({"on_sigterm": "handle", "exit_time_file": ")" << exitTimeFile.string() << R"("})";
    return webRoot;
}

void BM_StopReturnAfterRelayExit(benchmark::State& state)
{
    const auto exitTimeFile = scratchFolder / "exit-time";
    const auto webRoot = makeWebRoot(exitTimeFile);
    std::vector<double> latencies;
    for (auto _ : state) {
        std::filesystem::remove(exitTimeFile);
        auto relay = Relay::create(freePort(), webRoot, {});
        if (auto error = relay->launch()) {
            state.SkipWithError(error->description.c_str());
            break;
        }
        // Until it answers, its SIGTERM handler may not be in place yet.
        if (!blockOn(relay->waitUntilAnswering(std::chrono::seconds(15)))) {
            state.SkipWithError("the relay did not answer");
            break;
        }
        relay->stop();
        const double returned = monotonicSeconds();

        std::ifstream stream(exitTimeFile);
        double exited = 0;
        if (!(stream >> exited)) {
            state.SkipWithError("the relay did not note its exit");
            break;
        }
        latencies.push_back(returned - exited);
        state.SetIterationTime(returned - exited);
    }
    if (latencies.empty())
        return;
    std::sort(latencies.begin(), latencies.end());
    state.counters["median_ms"] = latencies[latencies.size() / 2] * 1e3;
    state.counters["max_ms"] = latencies.back() * 1e3;
}
BENCHMARK(BM_StopReturnAfterRelayExit)->Iterations(40)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    // A home of our own for the relay log, before GLib reads (and keeps) the home folder.
    std::string pattern = (std::filesystem::temp_directory_path() / "quillmar-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        return 1;
    scratchFolder = pattern;
    setenv("HOME", scratchFolder.c_str(), 1);

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove_all(scratchFolder);
    return 0;
}
