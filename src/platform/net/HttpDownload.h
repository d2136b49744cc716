#pragma once

// One HTTP GET streamed into a file, on libsoup 3 and the main context, with progress.
//
// Unlike HttpRequest (small answers from the relay), a download may be large and slow: only
// inactivity ends it, the body goes to disk as it arrives, and redirects are followed as long as
// the caller accepts each new address. The system's proxy settings apply.

#include "platform/async/Task.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace quillmar {

struct DownloadRequest {
    std::string url;
    // Created or truncated; holds what arrived, also when the download fails.
    std::filesystem::path destination;
    // The body must have exactly this many bytes; a server that sends more is cut off.
    std::uint64_t expectedBytes = 0;
    std::chrono::seconds inactivityTimeout { 30 };
    // Asked before each redirect is followed; empty: redirects are refused.
    std::function<bool(const std::string& url)> allowRedirect;
};

struct DownloadResult {
    enum class Failure { None, Cancelled, Status, WrongSize, Network, File };
    Failure failure = Failure::None;
    // Readable text of the failure.
    std::string errorMessage;
    std::uint64_t receivedBytes = 0;
};

class HttpDownload {
public:
    using Progress = std::function<void(std::uint64_t received, std::uint64_t expected)>;

    // Starts at once; progress is reported on the main context as data arrives.
    static std::shared_ptr<HttpDownload> start(DownloadRequest request, Progress progress);

    // Ends the download soon; its result is Cancelled.
    void cancel();
    // The result, once the download has ended (at once when it already has).
    Task<DownloadResult> result();

    struct State;

private:
    explicit HttpDownload(std::shared_ptr<State> state) : m_state(std::move(state)) { }
    std::shared_ptr<State> m_state;
};

} // namespace quillmar
