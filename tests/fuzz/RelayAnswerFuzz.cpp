// The relay's answers to the probe of /api/info and to the status request of /api/status.
// Input: the status code on the first line, then the body.

#include "fuzz/FuzzCheck.h"
#include "platform/net/HttpRequest.h"
#include "relay/Relay.h"

#include <charconv>

#include <nlohmann/json.hpp>

using namespace quillmar;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size)
{
    auto [statusLine, body] = fuzz::firstLineAndRest(data, size);
    HttpResponse response;
    // from_chars stops at the first character that is not part of the number, so "200 OK" gives
    // 200. With no number, or one too large for the field, status keeps its initial value.
    std::from_chars(statusLine.data(), statusLine.data() + statusLine.size(), response.status);
    response.body = std::string(body);

    ProbeOutcome outcome = Relay::probeOutcome(response);
    // With exceptions off, malformed JSON gives a discarded value that is not an object, so both
    // claimsOurs and namesJob become false.
    auto info = nlohmann::json::parse(body, nullptr, false);
    const bool claimsOurs = info.is_object() && info.contains("relay") && info["relay"] == "quillmar";
    if (outcome.kind == ProbeOutcome::Kind::Ours) {
        FUZZ_CHECK(response.status == 200 && claimsOurs, "a stranger taken for the relay");
        FUZZ_CHECK(!outcome.text.empty());
        const auto& version = info.contains("version") ? info["version"] : nlohmann::json();
        // A blank version counts as none, but a usable one is compared untrimmed: " 1.2 " must
        // come back with its spaces.
        const bool namesVersion = version.is_string()
            && version.get<std::string>().find_first_not_of(" \t\r\n") != std::string::npos;
        FUZZ_CHECK(outcome.text == (namesVersion ? version.get<std::string>() : "unknown version"));
    } else {
        FUZZ_CHECK(outcome.kind == ProbeOutcome::Kind::Other && !outcome.text.empty(), "an answer counted as a free port");
        // Together with the check in the other branch, this makes Ours hold exactly when the
        // status is 200 and the body names the relay.
        FUZZ_CHECK(response.status != 200 || !claimsOurs, "the relay was not recognised");
    }

    auto job = Relay::printJobOf(response);
    // The tests run from the outside in, because indexing a value of the wrong type throws and
    // indexing a missing key would insert it. The status code plays no part in whether a job is
    // reported.
    const bool namesJob = info.is_object() && info.contains("job") && info["job"].is_object() && info["job"].contains("state")
        && info["job"]["state"].is_string();
    FUZZ_CHECK(job.has_value() == namesJob);
    if (job) {
        FUZZ_CHECK(job->state == info["job"]["state"].get<std::string>());
        const auto& file = info["job"].contains("file") ? info["job"]["file"] : nlohmann::json();
        FUZZ_CHECK(job->file == (file.is_string() ? file.get<std::string>() : std::string()));
    }

    // A cut-off body is never read, whatever it holds.
    response.bodyTooLarge = true;
    FUZZ_CHECK(Relay::probeOutcome(response).kind == ProbeOutcome::Kind::Other);
    FUZZ_CHECK(!Relay::printJobOf(response));
    // A failed exchange says only what failed.
    response.bodyTooLarge = false;
    // The status and body from the input stay in place, so the refused connection has to win even
    // over a complete 200 answer.
    response.failure = HttpResponse::Failure::ConnectionRefused;
    FUZZ_CHECK(Relay::probeOutcome(response) == ProbeOutcome::free());
    FUZZ_CHECK(!Relay::printJobOf(response));
    return 0;
}
