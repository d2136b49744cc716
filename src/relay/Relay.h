#pragma once

// The relay supervisor: launches the bundled relay (a Python program) with its log file,
// probes the relay port over HTTP, asks for the print status, and stops the process in order.
//
// One Relay serves one launch. All of its operations run on the main context.

#include "platform/async/Task.h"
#include "relay/PrintJob.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace quillmar {

// The error of a relay launch; its description is shown to the user as it stands.
struct RelayError {
    std::string description;
};

// What holds the relay port, as one request to /api/info tells it.
struct ProbeOutcome {
    enum class Kind { Free, Ours, Other };
    Kind kind = Kind::Free;
    // Ours: the relay's version, or "unknown version". Other: the reason.
    std::string text;

    static ProbeOutcome free() { return { Kind::Free, {} }; }
    static ProbeOutcome ours(std::string version) { return { Kind::Ours, std::move(version) }; }
    static ProbeOutcome other(std::string reason) { return { Kind::Other, std::move(reason) }; }
    bool operator==(const ProbeOutcome&) const = default;
};

class ChildProcess;
struct HttpRequest;
struct HttpResponse;

class Relay : public std::enable_shared_from_this<Relay> {
public:
    static constexpr const char* interpreterPath = "/usr/bin/python3";

    // How long a stop waits for the process to end after SIGTERM before it sends SIGKILL.
    static constexpr std::chrono::milliseconds defaultStopGracePeriod = std::chrono::seconds(15);

    // `stopGracePeriod` is the shipped one everywhere but in tests of the stop's deadline.
    static std::shared_ptr<Relay> create(std::int64_t port, std::filesystem::path webRoot,
        std::vector<std::string> extraArguments, std::chrono::milliseconds stopGracePeriod = defaultStopGracePeriod);
    ~Relay();

    std::int64_t port() const { return m_port; }
    const std::filesystem::path& webRoot() const { return m_webRoot; }
    const std::vector<std::string>& extraArguments() const { return m_extraArguments; }

    // Told, on the main context, the exit status (exit code, or the signal number of a signal
    // death) when the process ends without a stop having been asked for.
    std::function<void(std::int32_t status)> onUnexpectedExit;

    // Starts the relay process. Empty on success.
    std::optional<RelayError> launch();

    // True while a process is held and has not ended.
    bool isRunning() const;
    // The process id while a process is held (for diagnostics and tests).
    std::optional<pid_t> processId() const;
    bool isStopping() const { return m_stopping; }

    // Probes the relay port until a probe answers as ours (true), or until the deadline passes
    // or the process is gone (false).
    Task<bool> waitUntilAnswering(std::chrono::milliseconds timeout);

    // SIGTERM, then waits for the end, up to the grace period (15 s), then SIGKILL. Blocks the
    // main thread.
    // After a stop the end of the process is never reported.
    void stop();

    // One GET of /api/info on 127.0.0.1:port.
    static Task<ProbeOutcome> probe(std::int64_t port);
    // True when /api/status reports a job that is printing or paused; false on any failure.
    static Task<bool> isPrinting(std::int64_t port);
    // The same answer while the calling thread waits, for an end that has no main loop to wait on.
    static bool isPrintingNow(std::int64_t port);
    // The job /api/status reports, or nothing when the relay cannot be asked or its answer
    // names no job with a state.
    static Task<std::optional<PrintJob>> printJob(std::int64_t port);
    // What the answers to those requests say.
    static ProbeOutcome probeOutcome(const HttpResponse& response);
    static std::optional<PrintJob> printJobOf(const HttpResponse& response);

    // $HOME/Library/Logs/Quillmar/relay.log
    static std::filesystem::path logPath();
    // The last `count` non-empty lines of the log, joined by line feeds; empty when unreadable.
    static std::string logTail(std::size_t count);
    // The current time as the log's own lines give it: ISO 8601 in UTC, whole seconds, "Z".
    static std::string logTimestamp();
    // Adds `line` and a line feed to the log of the process this Relay launched, in order with
    // what the relay writes itself. False when nothing was launched or the write failed.
    bool writeToLog(const std::string& line);

private:
    Task<void> pauseUnlessListening();
    Relay(std::int64_t port, std::filesystem::path webRoot, std::vector<std::string> extraArguments,
        std::chrono::milliseconds stopGracePeriod);
    void handleExit(std::int32_t status);

    // The log file ready for a new run: a descriptor open for writing at its end, just after a
    // new separator line, or the system's description of what went wrong.
    struct OpenedLog {
        int fd = -1;
        std::string error;
    };
    static OpenedLog openLog();
    // The one way this program asks the relay something over HTTP.
    static HttpRequest makeRequest(std::int64_t port, const std::string& path);

    std::int64_t m_port;
    std::filesystem::path m_webRoot;
    std::vector<std::string> m_extraArguments;
    std::chrono::milliseconds m_stopGracePeriod;
    std::unique_ptr<ChildProcess> m_process;
    bool m_stopping = false;
    // Our copy of the descriptor the relay writes its log through, once launched. The two
    // share one file position, so a line written through it lands after the relay's output
    // and the relay goes on after it, instead of writing over it.
    int m_logFd = -1;
};

} // namespace quillmar
