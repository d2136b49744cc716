// The request answered while the caller waits, against real servers on loopback.

#include "RelayTestSupport.h"

#include "platform/net/HttpRequest.h"

#include <optional>

#include <gtest/gtest.h>

using namespace quillmar;
using namespace quillmar::test;

namespace {

// One row of the table: the server the request meets and what the response must then hold. A row
// that stops early keeps the defaults below: status 0, an empty body and no overrun, which is what
// a refused, silent or dropped connection has to give.
struct BlockingCase {
    const char* name;
    std::vector<std::string> server; // fake_http.py arguments; empty: nothing listens
    HttpResponse::Failure failure;
    unsigned status = 0;
    std::string body;
    bool bodyTooLarge = false;
};
// googletest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// the struct; without it a failing row is shown as raw bytes.
void PrintTo(const BlockingCase& c, std::ostream* stream) { *stream << c.name; }

class HttpSendBlockingTest : public ::testing::TestWithParam<BlockingCase> { };

const std::string relayAnswer = R"({"relay": "quillmar", "version": "9.9"})";

TEST_P(HttpSendBlockingTest, Answer)
{
    const BlockingCase& c = GetParam();
    std::optional<FakeHttpServer> server;
    // Without a server in the row this port stays in use, and nothing answers on it.
    int port = freePort();
    if (!c.server.empty()) {
        server.emplace(c.server);
        port = server->port();
    }
    HttpRequest request;
    request.url = "http://127.0.0.1:" + std::to_string(port) + "/api/info";
    request.headers = { { "X-Quillmar", "1" } };
    // The two padded rows sit on either side of this limit: 64 bytes come back whole, 65 set
    // bodyTooLarge.
    request.maxBodyBytes = 64;

    HttpResponse response = httpSendBlocking(request);
    EXPECT_EQ(response.failure, c.failure) << response.errorMessage;
    // A time-out has a fixed message to compare with; for other failures it is enough that some
    // text is there.
    if (c.failure == HttpResponse::Failure::TimedOut) {
        EXPECT_EQ(response.errorMessage, httpTimedOutMessage);
    } else if (c.failure != HttpResponse::Failure::None) {
        EXPECT_FALSE(response.errorMessage.empty());
    }
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.bodyTooLarge, c.bodyTooLarge);
    // An overlong body is cut, not dropped: with a limit of 64 the response keeps 64 + 1 bytes.
    // The row's own body is not compared here.
    if (c.bodyTooLarge) {
        EXPECT_EQ(response.body.size(), 65u) << "the start of the body, one byte beyond the limit";
    } else {
        EXPECT_EQ(response.body, c.body);
    }
}

// The trickling row expects status 200 together with TimedOut: the status had arrived before the
// time ran out and is kept, while the partial body is not. The redirect row expects the 302 itself
// with its own body.
INSTANTIATE_TEST_SUITE_P(Table, HttpSendBlockingTest,
    ::testing::Values(BlockingCase { "answered", { "fixed", "404", "gone" }, HttpResponse::Failure::None, 404, "gone" },
        BlockingCase { "nothingListening", {}, HttpResponse::Failure::ConnectionRefused },
        BlockingCase { "silentListener", { "silent" }, HttpResponse::Failure::TimedOut },
        // The limit bounds the whole exchange, not only the silence between two bytes.
        BlockingCase { "tricklingListener", { "trickle" }, HttpResponse::Failure::TimedOut, 200 },
        BlockingCase { "hangsUp", { "hangup" }, HttpResponse::Failure::Other },
        BlockingCase { "redirectNotFollowed", { "redirect" }, HttpResponse::Failure::None, 302, "{}" },
        BlockingCase { "exactlyTheLimit", { "padded", "64" }, HttpResponse::Failure::None, 200,
            R"({"relay": "quillmar", "version": "9.9", "pad": "xxxxxxxxxxxxxx"})" },
        BlockingCase { "aboveTheLimit", { "padded", "65" }, HttpResponse::Failure::None, 200, "", true }),
    [](const auto& info) { return std::string(info.param.name); });

// No server is needed: the failure comes from the address, which the message quotes as it was
// given.
TEST(HttpSendBlockingInvalidTest, AnAddressThatIsNoURLFailsAtOnce)
{
    HttpRequest request;
    request.url = "not an address";
    HttpResponse response = httpSendBlocking(request);
    EXPECT_EQ(response.failure, HttpResponse::Failure::Other);
    EXPECT_EQ(response.errorMessage, "the address not an address is not valid");
}

} // namespace
