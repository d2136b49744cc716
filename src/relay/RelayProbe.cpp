// The relay's HTTP side: the probe of /api/info and the print job of /api/status.

#include "relay/Relay.h"

#include "platform/net/HttpRequest.h"
#include "platform/net/ListeningSockets.h"

#include <nlohmann/json.hpp>

namespace quillmar {

namespace {
constexpr const char* notOursReason = "it does not answer as a Quillmar relay";
constexpr const char* unknownVersion = "unknown version";

bool isBlank(const std::string& text)
{
    return text.find_first_not_of(" \t\r\n") == std::string::npos;
}
} // namespace

HttpRequest Relay::makeRequest(std::int64_t port, const std::string& path)
{
    HttpRequest request;
    request.url = "http://127.0.0.1:" + std::to_string(port) + path;
    request.headers = { { "X-Quillmar", "1" } };
    request.timeout = std::chrono::seconds(2);
    // Larger answers are not a relay's.
    request.maxBodyBytes = 1024 * 1024;
    return request;
}

ProbeOutcome Relay::probeOutcome(const HttpResponse& response)
{
    switch (response.failure) {
    case HttpResponse::Failure::ConnectionRefused:
        return ProbeOutcome::free();
    case HttpResponse::Failure::TimedOut:
    case HttpResponse::Failure::Other:
        return ProbeOutcome::other(response.errorMessage);
    case HttpResponse::Failure::None:
        break;
    }
    if (response.status != 200 || response.bodyTooLarge)
        return ProbeOutcome::other(notOursReason);
    auto info = nlohmann::json::parse(response.body, nullptr, false);
    if (!info.is_object())
        return ProbeOutcome::other(notOursReason);
    auto relay = info.find("relay");
    if (relay == info.end() || !relay->is_string() || relay->get<std::string>() != "quillmar")
        return ProbeOutcome::other(notOursReason);
    // A blank version reports none: the blocked screen would otherwise show "A Quillmar relay ()".
    auto version = info.find("version");
    if (version != info.end() && version->is_string() && !isBlank(version->get_ref<const std::string&>()))
        return ProbeOutcome::ours(version->get<std::string>());
    return ProbeOutcome::ours(unknownVersion);
}

std::optional<PrintJob> Relay::printJobOf(const HttpResponse& response)
{
    // The status code does not matter; only what the body says.
    if (response.failure != HttpResponse::Failure::None || response.bodyTooLarge)
        return std::nullopt;
    auto status = nlohmann::json::parse(response.body, nullptr, false);
    if (!status.is_object())
        return std::nullopt;
    auto job = status.find("job");
    if (job == status.end() || !job->is_object())
        return std::nullopt;
    auto state = job->find("state");
    if (state == job->end() || !state->is_string())
        return std::nullopt;
    PrintJob result { state->get<std::string>(), {} };
    auto file = job->find("file");
    if (file != job->end() && file->is_string())
        result.file = file->get<std::string>();
    return result;
}

Task<ProbeOutcome> Relay::probe(std::int64_t port)
{
    // Nothing listens: a connection would be refused. Known from the socket table at once,
    // without a request, so a start does not wait for the main loop's next turn to learn it.
    if (ListeningSockets::onLoopbackPort(port) == PortListening::No)
        co_return ProbeOutcome::free();
    HttpResponse response = co_await httpGet(makeRequest(port, "/api/info"));
    co_return probeOutcome(response);
}

Task<std::optional<PrintJob>> Relay::printJob(std::int64_t port)
{
    HttpResponse response = co_await httpGet(makeRequest(port, "/api/status"));
    co_return printJobOf(response);
}

Task<bool> Relay::isPrinting(std::int64_t port)
{
    std::optional<PrintJob> job = co_await printJob(port);
    co_return job && job->isRunning();
}

bool Relay::isPrintingNow(std::int64_t port)
{
    std::optional<PrintJob> job = printJobOf(httpSendBlocking(makeRequest(port, "/api/status")));
    return job && job->isRunning();
}

} // namespace quillmar
