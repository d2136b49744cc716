#include "relay/RelayUpload.h"

#include "platform/net/HttpRequest.h"
#include "platform/system/OpenedFile.h"

#include <glib.h>
#include <nlohmann/json.hpp>

namespace quillmar {

namespace {

// Generous: the relay writes the body to disk as it arrives, and a busy disk may be slow.
std::chrono::milliseconds uploadTimeLimit(std::uint64_t size)
{
    constexpr std::uint64_t bytesPerSecond = 4 * 1024 * 1024;
    return std::chrono::seconds(30 + size / bytesPerSecond);
}

std::string percentEncoded(const std::string& text)
{
    char* escaped = g_uri_escape_string(text.c_str(), nullptr, FALSE);
    std::string result = escaped;
    g_free(escaped);
    return result;
}

} // namespace

Task<UploadOutcome> RelayUpload::send(std::int64_t port, std::string name, std::shared_ptr<OpenedFile> file)
{
    // The relay request recipe (loopback, the X-Quillmar header), with a body; the file types
    // and the name rules are the relay's to enforce.
    HttpRequest request;
    request.method = "POST";
    request.url = "http://127.0.0.1:" + std::to_string(port) + "/api/files?name=" + percentEncoded(name);
    request.headers = { { "X-Quillmar", "1" } };
    request.timeout = uploadTimeLimit(file->size());
    request.bodyFile = std::move(file);
    request.bodyContentType = "application/octet-stream";
    request.maxBodyBytes = 64 * 1024;

    HttpResponse response = co_await httpSend(std::move(request));
    switch (response.failure) {
    case HttpResponse::Failure::ConnectionRefused:
        co_return UploadOutcome { UploadOutcome::Kind::RelayGone, {} };
    case HttpResponse::Failure::TimedOut:
    case HttpResponse::Failure::Other:
        co_return UploadOutcome { UploadOutcome::Kind::Refused, "The relay could not be reached: " + response.errorMessage + "." };
    case HttpResponse::Failure::None:
        break;
    }
    auto answer = nlohmann::json::parse(response.body, nullptr, false);
    auto textMember = [&](const char* key) -> std::optional<std::string> {
        if (!answer.is_object() || !answer.contains(key) || !answer[key].is_string())
            return std::nullopt;
        return answer[key].get<std::string>();
    };
    if (response.status >= 200 && response.status < 300) {
        if (auto stored = textMember("name"))
            co_return UploadOutcome { UploadOutcome::Kind::Stored, *stored };
        co_return UploadOutcome { UploadOutcome::Kind::Stored, name };
    }
    // The relay's own message, as the page shows it.
    std::string reason = textMember("error").value_or("HTTP " + std::to_string(response.status));
    if (!reason.ends_with('.'))
        reason += '.';
    co_return UploadOutcome { UploadOutcome::Kind::Refused, "The relay refused it: " + reason };
}

} // namespace quillmar
