// The updater against a feed and downloads served on loopback: real HTTP, real files, real
// Ed25519 signatures; the window and the desktop's opener are recording doubles.

#include "updates/Updater.h"

#include "gui/LoopbackServer.h"
#include "support/TestEnvironment.h"
#include "unit/RecordingDoubles.h"

#include <nlohmann/json.hpp>
#include <sodium.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include <unistd.h>

using namespace quillmar;
using namespace quillmar::testing;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

std::string base64(const unsigned char* bytes, std::size_t size)
{
    // The length macro counts the terminating null that sodium_bin2base64 writes. For a 32-byte
    // key it gives 45: 44 characters and the null, which the resize below drops.
    std::string text(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(), bytes, size, sodium_base64_VARIANT_ORIGINAL);
    text.resize(text.size() - 1);
    return text;
}

// Binary mode keeps the bytes as they are. A file that cannot be opened reads as an empty string,
// so compare with contents that are not empty.
std::string readFile(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::ostringstream contents;
    contents << in.rdbuf();
    return contents.str();
}

struct KeyPair {
    unsigned char publicKey[crypto_sign_PUBLICKEYBYTES];
    unsigned char secretKey[crypto_sign_SECRETKEYBYTES];
    // A new random pair each time, so two KeyPair objects do not accept each other's signatures.
    KeyPair() { crypto_sign_keypair(publicKey, secretKey); }

    std::string publicBase64() const { return base64(publicKey, sizeof publicKey); }
    // The signature is detached: it covers the bytes but does not contain them, and travels in the
    // feed while the file is served apart. Its length is fixed, so the length output can be null.
    std::string sign(const std::string& bytes) const
    {
        unsigned char signature[crypto_sign_BYTES];
        crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), secretKey);
        return base64(signature, sizeof signature);
    }
};

// The server, window and workspace last for the whole test, while a test may make several updaters
// on them. Screens, opened files and requests therefore add up, which is why tests look at
// screens.back() and at request totals.
struct UpdaterTest : ::testing::Test {
    // Runs before the first fixture is built. SetUp would be too late, since the keys member
    // already uses sodium in its initialiser. sodium_init returns 1 when the library was ready
    // before, so only a negative result is a failure.
    static void SetUpTestSuite() { ASSERT_GE(sodium_init(), 0); }

    LoopbackServer server;
    KeyPair keys;
    std::filesystem::path folder = makeTemporaryFolder("quillmar-updates");
    std::shared_ptr<RecordingUpdateWindow> window = std::make_shared<RecordingUpdateWindow>();
    std::shared_ptr<RecordingWorkspace> workspace = std::make_shared<RecordingWorkspace>();
    // A release: some bytes that are not text, larger than one read.
    std::string release = [] {
        std::string bytes;
        // 7919 is odd, so the values pass through all 256 bytes, zero included, before repeating:
        // 0, 239, 222 and so on. The largest product, 199999 * 7919, still fits an int.
        for (int i = 0; i < 200000; ++i)
            bytes += static_cast<char>((i * 7919) % 256);
        return bytes;
    }();
    // Must match the last part of the download address in feed(), from which the updater takes the
    // file name.
    std::filesystem::path downloaded = folder / "downloads" / "quillmar_0.2.0_amd64.deb";
    // Where this process's download arrives until its signature is checked.
    std::filesystem::path partial = folder / "downloads" / (".quillmar_0.2.0_amd64.deb." + std::to_string(::getpid()) + ".part");

    // Returned by value, so a test can change the address, key or timing before it makes its
    // updater. The state and downloads folders are named here but not created.
    UpdaterSettings settings()
    {
        UpdaterSettings settings;
        settings.feedUrl = server.url("/feed.json");
        settings.publicKey = keys.publicBase64();
        settings.currentVersion = "0.1.0";
        settings.checkRecordFile = folder / "state" / "last-update-check";
        settings.downloadFolder = folder / "downloads";
        return settings;
    }
    std::shared_ptr<Updater> makeUpdater() { return Updater::create(settings(), window, workspace); }

    // The size is that of release whatever is served, so a test can serve something else and have
    // it contradict the feed. Each inner pair starts with a string, which makes the json library
    // build an object and not an array.
    json feed(const std::string& version, const std::string& signature)
    {
        return {
            { "version", version },
            { "releaseNotes", server.url("/notes.html") },
            { "download", server.url("/files/quillmar_0.2.0_amd64.deb") },
            { "size", release.size() },
            { "signature", signature },
        };
    }
    // The signature in the feed and the bytes served are independent, which lets a test pair a
    // good signature with altered bytes. Calling this again during a test replaces both answers.
    void publish(const json& feed, std::string served)
    {
        server.route("/feed.json", { .contentType = "application/json", .body = feed.dump() });
        server.route("/files/quillmar_0.2.0_amd64.deb", { .contentType = "application/vnd.debian.binary-package", .body = std::move(served) });
    }

    // The message must match in full. False after 20 seconds, so callers assert on the result to
    // stop a test that would go on with the wrong screen.
    bool waitForScreen(const std::string& message)
    {
        return runMainContextUntil([&] { return window->current() == message; }, 20s);
    }
    bool waitUntilIdle(const std::shared_ptr<Updater>& updater)
    {
        return runMainContextUntil([&] { return !updater->isBusy(); }, 20s);
    }
    // Counts from the start of the test, over every updater that used this server.
    int feedRequests() const { return static_cast<int>(std::count(server.requests().begin(), server.requests().end(), "/feed.json")); }
    // The names in the download folder.
    std::vector<std::string> downloadFolderNames() const
    {
        std::vector<std::string> names;
        std::error_code error;
        // With the error code, a missing folder gives an empty list and no exception. The order of
        // a directory listing is unspecified, hence the sort.
        for (const auto& entry : std::filesystem::directory_iterator(folder / "downloads", error))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    // True from the first request on and never reset, so one check at the end of a test covers
    // everything before it.
    bool downloadRequested() const { return server.wasAskedFor("/files/quillmar_0.2.0_amd64.deb"); }
};

TEST_F(UpdaterTest, TheSameOrAnOlderVersionIsUpToDate)
{
    // "0.1" must not pass for newer because its third number is missing, nor "0.1.0-rc.1" because
    // of its longer text. The signature is good in each round, so only the version keeps the offer
    // away.
    for (const char* version : { "0.1.0", "0.1", "0.0.9", "0.1.0-rc.1" }) {
        publish(feed(version, keys.sign(release)), release);
        auto updater = makeUpdater();
        updater->checkForUpdates();
        ASSERT_TRUE(waitForScreen("You're up to date")) << version;
        EXPECT_EQ(window->screens.back().informativeText, "Quillmar 0.1.0 is the newest version available.");
        EXPECT_EQ(window->screens.back().buttons, std::vector<std::string> { "OK" });
        // The window must be answered before the updater counts as idle, and the next round makes
        // a new updater on the same window.
        window->answer(0);
        ASSERT_TRUE(waitUntilIdle(updater));
        EXPECT_FALSE(window->shown);
    }
    EXPECT_FALSE(downloadRequested());
}

TEST_F(UpdaterTest, ANewerVersionIsOfferedDownloadedVerifiedAndOpened)
{
    publish(feed("0.2.0", keys.sign(release)), release);
    auto updater = makeUpdater();
    updater->checkForUpdates();
    // Checked without waiting: the window has to be up when checkForUpdates() returns, before any
    // answer from the server.
    ASSERT_EQ(window->current(), "Checking for updates…");
    EXPECT_EQ(window->screens.back().progress, UpdateScreen::Progress::Indeterminate);

    ASSERT_TRUE(waitForScreen("A new version of Quillmar is available"));
    // A reference to the last recorded screen, so it is read only before answer(1) below brings
    // further screens.
    const auto& offer = window->screens.back();
    // Sizes count in thousands: 200000 bytes show as 200.0 kB. The space before the unit is a
    // no-break space, which an ordinary space in the expected text would not match.
    EXPECT_EQ(offer.informativeText, "Quillmar 0.2.0 is out; you have 0.1.0. Would you like to download it now? (200.0\u00a0kB)");
    EXPECT_EQ(offer.buttons, (std::vector<std::string> { "Later", "Download" }));
    EXPECT_EQ(offer.linkLabel, "Release Notes");
    window->followLink();
    EXPECT_EQ(workspace->openedUris, std::vector<std::string> { server.url("/notes.html") });
    EXPECT_FALSE(downloadRequested()) << "nothing is fetched before the user says so";

    // Answers are positions in the button list: 0 is Later, 1 is Download.
    window->answer(1);
    EXPECT_TRUE(waitForScreen("Downloading Quillmar 0.2.0…"));
    ASSERT_TRUE(waitUntilIdle(updater));
    ASSERT_EQ(workspace->openedFiles, std::vector<std::filesystem::path> { downloaded });
    EXPECT_EQ(readFile(downloaded), release);
    // One name in the folder means that the hidden partial file is gone as well as the final one
    // being there.
    EXPECT_EQ(downloadFolderNames(), std::vector<std::string> { "quillmar_0.2.0_amd64.deb" }) << "renamed, not copied";
    EXPECT_FALSE(window->shown);
    ASSERT_FALSE(window->progress.empty());
    // Each progress entry pairs a fraction with its text; the last one must reach the whole size,
    // not stop a read short of it.
    EXPECT_DOUBLE_EQ(window->progress.back().first, 1.0);
    EXPECT_EQ(window->progress.back().second, "200.0\u00a0kB of 200.0\u00a0kB");
}

TEST_F(UpdaterTest, LaterDownloadsNothing)
{
    publish(feed("0.2.0", keys.sign(release)), release);
    auto updater = makeUpdater();
    updater->checkForUpdates();
    ASSERT_TRUE(waitForScreen("A new version of Quillmar is available"));
    window->answer(0);
    ASSERT_TRUE(waitUntilIdle(updater));
    EXPECT_FALSE(window->shown);
    EXPECT_FALSE(downloadRequested());
}

TEST_F(UpdaterTest, ADownloadThatFailsVerificationIsDeletedAndNeverOpened)
{
    KeyPair stranger;
    std::string tampered = release;
    // Byte 1000 goes from 152 to 153 and the length stays 200000, so the size check passes and
    // only the signature can refuse the file.
    tampered[1000] ^= 1;
    struct Case {
        const char* label;
        std::string signature;
        std::string served;
        const char* detail;
    };
    // The short signature loses 8 Base64 characters, which is 6 bytes: it still decodes, but to 58
    // bytes where 64 are needed. The text that is no Base64 fails a step earlier, and both must
    // end in the same message as a wrong signature.
    const Case cases[] = {
        { "one bit changed", keys.sign(release), tampered, "not signed by the publisher" },
        { "signed with another key", stranger.sign(release), release, "not signed by the publisher" },
        { "signature not Base64", "not a signature", release, "not signed by the publisher" },
        { "signature too short", keys.sign(release).substr(8), release, "not signed by the publisher" },
    };
    for (const auto& c : cases) {
        publish(feed("0.2.0", c.signature), c.served);
        auto updater = makeUpdater();
        updater->checkForUpdates();
        ASSERT_TRUE(waitForScreen("A new version of Quillmar is available")) << c.label;
        window->answer(1);
        ASSERT_TRUE(waitForScreen("The update could not be verified")) << c.label;
        EXPECT_NE(window->screens.back().informativeText.find(c.detail), std::string::npos) << c.label;
        EXPECT_NE(window->screens.back().informativeText.find("It was deleted and not opened."), std::string::npos);
        EXPECT_FALSE(std::filesystem::exists(downloaded)) << c.label;
        // The check above sees only the final name; the empty folder also rules out a partial file
        // left behind.
        EXPECT_EQ(downloadFolderNames(), std::vector<std::string> {}) << c.label;
        EXPECT_TRUE(workspace->openedFiles.empty()) << c.label;
        window->answer(0);
        EXPECT_TRUE(waitUntilIdle(updater));
    }
}

TEST_F(UpdaterTest, ABuildKeyThatIsNoKeyOpensNothing)
{
    publish(feed("0.2.0", keys.sign(release)), release);
    auto broken = settings();
    // Feed, file and signature are all good here. The offer still appears, as the key matters only
    // once a download is verified, and the message must differ from that for a bad signature.
    broken.publicKey = "not-a-key";
    auto updater = Updater::create(broken, window, workspace);
    updater->checkForUpdates();
    ASSERT_TRUE(waitForScreen("A new version of Quillmar is available"));
    window->answer(1);
    ASSERT_TRUE(waitForScreen("The update could not be verified"));
    EXPECT_NE(window->screens.back().informativeText.find("no valid key"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(downloaded));
    EXPECT_TRUE(workspace->openedFiles.empty());
}

TEST_F(UpdaterTest, BadFeedsEndInAClearError)
{
    struct Case {
        const char* label;
        LoopbackServer::Response response;
        const char* detail;
    };
    // Each case must fail for its own reason, so the detail names it. The huge feed is well-formed
    // JSON with 5242880 digits, leaving its size as the first thing wrong with it. The redirect is
    // reported as an error and not followed.
    const Case cases[] = {
        { "garbage", { .body = "\x89PNG\r\n garbage {" }, "not valid JSON" },
        { "a field missing", { .body = R"({"version": "9.0", "download": "https://example.org/q.deb", "size": 5, "signature": "x"})" },
            "\"releaseNotes\"" },
        { "huge", { .body = "{\"version\": \"" + std::string(5 * 1024 * 1024, '9') + "\"}" }, "too large" },
        { "not found", { .status = 404, .body = "no feed here" }, "HTTP status 404" },
        { "redirected", { .status = 302, .body = "", .headers = { { "Location", "/elsewhere.json" } } }, "HTTP status 302" },
    };
    for (const auto& c : cases) {
        server.route("/feed.json", c.response);
        auto updater = makeUpdater();
        updater->checkForUpdates();
        ASSERT_TRUE(waitForScreen("The update check failed")) << c.label;
        EXPECT_NE(window->screens.back().informativeText.find(c.detail), std::string::npos)
            << c.label << ": " << window->screens.back().informativeText;
        window->answer(0);
        EXPECT_TRUE(waitUntilIdle(updater)) << c.label;
    }

    // A feed address of plain http to another machine is never asked.
    auto insecure = settings();
    // The test server's own address is accepted over plain http, so the refusal here depends on
    // the host as well as on the scheme.
    insecure.feedUrl = "http://example.org/feed.json";
    auto updater = Updater::create(insecure, window, workspace);
    updater->checkForUpdates();
    ASSERT_TRUE(waitForScreen("The update check failed"));
    EXPECT_NE(window->screens.back().informativeText.find("not a secure (https) address"), std::string::npos);
    EXPECT_FALSE(downloadRequested());
    // Closed, so that no check is left waiting when the test ends.
    window->answer(0);
    EXPECT_TRUE(waitUntilIdle(updater));
}

TEST_F(UpdaterTest, ADownloadOfTheWrongSizeIsRefused)
{
    // 199999 and 200001 bytes against the 200000 in the feed. The signature would not fit these
    // bytes either, but the message must be about the download, so the size has to be judged
    // before the signature.
    for (std::string served : { release.substr(0, release.size() - 1), release + "x" }) {
        publish(feed("0.2.0", keys.sign(release)), served);
        auto updater = makeUpdater();
        updater->checkForUpdates();
        ASSERT_TRUE(waitForScreen("A new version of Quillmar is available"));
        window->answer(1);
        ASSERT_TRUE(waitForScreen("The update could not be downloaded"));
        // The message must state the size the feed promised, 200000, written out in digits.
        EXPECT_NE(window->screens.back().informativeText.find(std::to_string(release.size())), std::string::npos)
            << window->screens.back().informativeText;
        EXPECT_FALSE(std::filesystem::exists(downloaded));
        EXPECT_TRUE(workspace->openedFiles.empty());
        window->answer(0);
        EXPECT_TRUE(waitUntilIdle(updater));
    }
}

TEST_F(UpdaterTest, CancellingADownloadRemovesItAndAllowsANewCheck)
{
    server.route("/feed.json", { .contentType = "application/json", .body = feed("0.2.0", keys.sign(release)).dump() });
    // The request arrives but gets no complete answer, which holds the download open for as long
    // as the test needs.
    server.route("/files/quillmar_0.2.0_amd64.deb", { .hang = true });
    auto updater = makeUpdater();
    updater->checkForUpdates();
    ASSERT_TRUE(waitForScreen("A new version of Quillmar is available"));
    window->answer(1);
    // Waiting for the request first makes sure the download is under way; the Downloading screen
    // alone would not show that.
    ASSERT_TRUE(runMainContextUntil([&] { return downloadRequested(); }, 20s));
    // While it arrives, nothing stands under the final name: only the hidden partial file.
    EXPECT_EQ(downloadFolderNames(), std::vector<std::string> { partial.filename().string() });
    // The window and the busy state must clear before answer() returns. The partial file may go a
    // little later, so its removal is waited for.
    window->answer(0); // Cancel
    EXPECT_FALSE(window->shown);
    EXPECT_FALSE(updater->isBusy());
    EXPECT_TRUE(runMainContextUntil([&] { return downloadFolderNames().empty(); }, 10s));
    EXPECT_TRUE(workspace->openedFiles.empty());

    updater->checkForUpdates();
    EXPECT_TRUE(waitForScreen("A new version of Quillmar is available")) << "a new check starts afresh";
    window->answer(0);
    EXPECT_TRUE(waitUntilIdle(updater));
}

TEST_F(UpdaterTest, ASecondRequestBringsTheRunningCheckForward)
{
    // The feed gives no answer, so the first check is still running when the next requests come
    // in.
    server.route("/feed.json", { .hang = true });
    auto updater = makeUpdater();
    updater->checkForUpdates();
    ASSERT_TRUE(runMainContextUntil([&] { return feedRequests() == 1; }, 20s));
    updater->checkForUpdates();
    updater->checkForUpdates();
    EXPECT_EQ(window->broughtToFront, 2);
    EXPECT_EQ(window->screens.size(), 1u);
    // The condition is never true, so this runs the main context for the full 200 ms. A second
    // request sent by mistake gets time to arrive; counting at once would miss it.
    runMainContextUntil([] { return false; }, 200ms);
    EXPECT_EQ(feedRequests(), 1);

    // Cancel while checking: the window goes and the next request starts a new check.
    window->answer(0);
    EXPECT_FALSE(window->shown);
    EXPECT_FALSE(updater->isBusy());
    server.route("/feed.json", { .contentType = "application/json", .body = feed("0.1.0", keys.sign(release)).dump() });
    updater->checkForUpdates();
    EXPECT_TRUE(waitForScreen("You're up to date"));
    // The cancelled request and the new one.
    EXPECT_EQ(feedRequests(), 2);
}

TEST_F(UpdaterTest, ScheduledChecksRunAtMostOnceADay)
{
    publish(feed("0.1.0", keys.sign(release)), release);
    // The updater reads this variable through the reference captured below, so the test moves the
    // day on by changing it. It is declared before the updaters because they may read it for as
    // long as they live.
    auto now = UpdateCheckRecord::Clock::now();
    auto fast = settings();
    fast.firstLook = 0ms;
    // How often the updater looks runs in real time, here every 50 ms; whether a day has passed is
    // judged by the test's clock. That keeps the test short.
    fast.lookInterval = 50ms;
    fast.now = [&] { return now; };

    // Never checked: the first look checks, quietly when there is nothing new, and records it.
    auto updater = Updater::create(fast, window, workspace);
    updater->startScheduledChecks();
    ASSERT_TRUE(runMainContextUntil([&] { return feedRequests() == 1 && !updater->isBusy(); }, 20s));
    EXPECT_TRUE(window->screens.empty());
    // Opened on the same file as the updater's, so it sees what was really stored. The comparison
    // below is in whole seconds and lets a smaller difference pass.
    UpdateCheckRecord record(fast.checkRecordFile);
    ASSERT_TRUE(record.lastCheck());
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(now - *record.lastCheck()).count(), 0);

    // Within the day: no more checks, however often it looks; a new launch does not check either.
    runMainContextUntil([] { return false; }, 300ms);
    // Shares only the settings, and so the record file, with the first updater, as a newly started
    // program would. 300 ms holds about six looks for each.
    auto relaunched = Updater::create(fast, window, workspace);
    relaunched->startScheduledChecks();
    runMainContextUntil([] { return false; }, 300ms);
    EXPECT_EQ(feedRequests(), 1);

    // A day later the next look checks again; a new version is offered in the window.
    relaunched.reset();
    // Only the first updater is left looking, so the request count can rise by exactly one.
    publish(feed("0.2.0", keys.sign(release)), release);
    // Exactly 24 hours on must already be enough for the next check.
    now += 24h;
    ASSERT_TRUE(waitForScreen("A new version of Quillmar is available"));
    EXPECT_EQ(feedRequests(), 2);
    EXPECT_EQ(window->screens.size(), 1u) << "a scheduled check shows no checking window";
}

TEST_F(UpdaterTest, ACheckWithoutAnAnswerIsNotTheDaysCheckAndIsTriedAgain)
{
    // Asked by the user with no server at all: the error, and no time recorded.
    auto offline = settings();
    {
        // The server ends with the braces while its address stays in the settings, so the updater
        // asks a port where that server no longer listens.
        LoopbackServer gone;
        offline.feedUrl = gone.url("/feed.json");
    }
    auto updater = Updater::create(offline, window, workspace);
    updater->checkForUpdates();
    ASSERT_TRUE(waitForScreen("The update check failed"));
    EXPECT_NE(window->screens.back().informativeText.find("could not be reached"), std::string::npos)
        << window->screens.back().informativeText;
    window->answer(0);
    ASSERT_TRUE(waitUntilIdle(updater));
    UpdateCheckRecord record(offline.checkRecordFile);
    EXPECT_FALSE(record.lastCheck()) << "a check without an answer is not the day's check";

    // The schedule: a server error, then a broken feed, is each tried again after the back-off,
    // not at every look; the first feed that reads is the day's check, and then it rests.
    auto now = UpdateCheckRecord::Clock::now();
    auto fast = settings();
    fast.firstLook = 0ms;
    fast.lookInterval = 20ms;
    // Five looks long, so a retry at every look would differ from one that waits.
    fast.firstRetry = 100ms;
    fast.now = [&] { return now; };
    server.route("/feed.json", { .status = 503, .body = "busy" });
    // Replaces the offline updater. The new settings name the same record file, so record goes on
    // showing what this updater stores.
    updater = Updater::create(fast, window, workspace);
    updater->startScheduledChecks();
    ASSERT_TRUE(runMainContextUntil([&] { return feedRequests() == 1 && !updater->isBusy(); }, 20s));
    EXPECT_FALSE(record.lastCheck());
    // An answer that arrives but cannot be read counts like no answer: nothing is recorded and the
    // check is tried again.
    server.route("/feed.json", { .body = "{ not a feed" });
    ASSERT_TRUE(runMainContextUntil([&] { return feedRequests() == 2 && !updater->isBusy(); }, 20s));
    EXPECT_FALSE(record.lastCheck());
    publish(feed("0.1.0", keys.sign(release)), release);
    // Waits for the record and not for the third request, since the time is stored only after the
    // answer has been read.
    ASSERT_TRUE(runMainContextUntil([&] { return record.lastCheck().has_value(); }, 20s));
    EXPECT_EQ(feedRequests(), 3);
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(now - *record.lastCheck()).count(), 0);
    runMainContextUntil([] { return false; }, 400ms);
    EXPECT_EQ(feedRequests(), 3) << "within the day no further check";
    // The two screens are the checking window and the error from the user's own check at the top
    // of the test; the three scheduled ones must add none.
    EXPECT_TRUE(window->screens.size() == 2u && window->screens.back().message == "The update check failed")
        << "the scheduled checks showed nothing";
}

TEST_F(UpdaterTest, LeftoverPartialDownloadsAreRemovedAtStart)
{
    long unusedProcessId = 0;
    std::ifstream("/proc/sys/kernel/pid_max") >> unusedProcessId; // ids stay below it
    // Had the number not been read, the value would be 0, and the case of a writer that has gone
    // would no longer be tested.
    ASSERT_GT(unusedProcessId, 0);
    // The parent is a process sure to exist and to be another than this one, as a second running
    // program would be.
    auto running = std::to_string(::getppid());
    struct Case {
        std::string name;
        bool kept;
    };
    const Case cases[] = {
        { ".quillmar_0.2.0_amd64.deb." + std::to_string(unusedProcessId) + ".part", false }, // its writer has gone
        { ".quillmar_0.2.0_amd64.deb." + std::to_string(::getpid()) + ".part", false }, // this process downloads nothing yet
        { ".quillmar_0.2.0_amd64.deb." + running + ".part", true }, // another Quillmar may still be writing it
        { "quillmar_0.1.9_amd64.deb", true }, // a verified download
        { ".quillmar_0.2.0_amd64.deb.part", true }, // not a name the updater gives
        { ".x.12ab.part", true },
        { "notes.txt", true },
    };
    std::filesystem::create_directories(folder / "downloads");
    for (const auto& c : cases)
        std::ofstream(folder / "downloads" / c.name) << "some bytes";
    // Called before any download by this process, which is why even a partial file with its own
    // process id counts as left over.
    makeUpdater()->removeUnfinishedDownloads();
    for (const auto& c : cases)
        EXPECT_EQ(std::filesystem::exists(folder / "downloads" / c.name), c.kept) << c.name;

    // No download folder yet: nothing to do, and nothing made.
    std::filesystem::remove_all(folder / "downloads");
    makeUpdater()->removeUnfinishedDownloads();
    EXPECT_FALSE(std::filesystem::exists(folder / "downloads"));
}

TEST_F(UpdaterTest, AskingDuringAScheduledCheckShowsItsWindow)
{
    // Holds the scheduled check open, so the user's request is certain to come while it is
    // running.
    server.route("/feed.json", { .hang = true });
    auto fast = settings();
    fast.firstLook = 0ms;
    auto updater = Updater::create(fast, window, workspace);
    updater->startScheduledChecks();
    ASSERT_TRUE(runMainContextUntil([&] { return feedRequests() == 1; }, 20s));
    EXPECT_FALSE(window->shown);
    // The first request has no window to bring forward, so it must show the checking screen for
    // the check already under way. Only the second one counts in broughtToFront.
    updater->checkForUpdates();
    EXPECT_EQ(window->current(), "Checking for updates…");
    updater->checkForUpdates();
    EXPECT_EQ(window->broughtToFront, 1);
    runMainContextUntil([] { return false; }, 200ms);
    EXPECT_EQ(feedRequests(), 1);
}

TEST_F(UpdaterTest, AReleaseSignedWithTheSigningToolIsAccepted)
{
    auto tool = std::filesystem::path(QUILLMAR_BUILD_DIR) / "bin" / "quillmar-sign-update";
    auto keyFile = folder / "release.key";
    auto file = folder / "quillmar_0.2.0_amd64.deb";
    std::ofstream(file, std::ios::binary) << release;
    // Returns what the command prints and expects it to succeed. Reading to the end comes before
    // pclose, which waits for the tool, so the files it writes are finished when run returns.
    auto run = [](const std::string& command) {
        std::string output;
        FILE* pipe = popen(command.c_str(), "r");
        char buffer[4096];
        while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe))
            output.append(buffer, n);
        EXPECT_EQ(pclose(pipe), 0) << command;
        return output;
    };
    std::string publicKey = run(tool.string() + " generate-key " + keyFile.string());
    // Cuts the trailing newline: for "abc\n" the last other character is at 2, so erasing starts
    // at 3. Output of newlines alone gives npos + 1, which is 0, and leaves an empty string.
    publicKey.erase(publicKey.find_last_not_of('\n') + 1);
    // The secret key may be read and written by its owner and nobody else; the mask takes in the
    // special bits too, so they must be clear.
    EXPECT_EQ(std::filesystem::status(keyFile).permissions() & std::filesystem::perms::all,
        std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(run(tool.string() + " public-key " + keyFile.string()), publicKey + "\n");
    // std::system is used here because run would report the expected failure as an error of the
    // test.
    EXPECT_NE(std::system((tool.string() + " generate-key " + keyFile.string() + " 2>/dev/null").c_str()), 0)
        << "an existing key is never overwritten";

    // The tool prints a whole feed, and it is published unchanged. The test thus holds the tool's
    // output and the updater's reading of it together: a field renamed on one side alone would
    // fail here.
    json published = json::parse(run(tool.string() + " sign " + keyFile.string() + " " + file.string() + " 0.2.0 "
        + server.url("/files/quillmar_0.2.0_amd64.deb") + " " + server.url("/notes.html")));
    EXPECT_EQ(published["size"], release.size());
    publish(published, release);

    auto configured = settings();
    // The updater must trust the key the tool made; the fixture's own pair plays no part in this
    // signature.
    configured.publicKey = publicKey;
    auto updater = Updater::create(configured, window, workspace);
    updater->checkForUpdates();
    ASSERT_TRUE(waitForScreen("A new version of Quillmar is available"));
    window->answer(1);
    ASSERT_TRUE(waitUntilIdle(updater));
    EXPECT_EQ(workspace->openedFiles, std::vector<std::filesystem::path> { downloaded });
}

TEST(UpdateRetryDelay, DoublesFromTheFirstDelayUpToTheLongest)
{
    using std::chrono::hours;
    using std::chrono::milliseconds;
    // The delay is the first one doubled for each failure after the first: five failures give 1 h
    // * 16 = 16 h, and six would give 32 h but stop at 24 h. A thousand failures would overflow
    // any integer type if the doubling went on past the limit.
    const std::pair<int, milliseconds> cases[] = {
        { 1, hours(1) },
        { 2, hours(2) },
        { 3, hours(4) },
        { 5, hours(16) },
        { 6, hours(24) },
        { 7, hours(24) },
        { 1000, hours(24) },
    };
    for (const auto& [failures, delay] : cases)
        EXPECT_EQ(retryDelay(hours(1), failures, hours(24)), delay) << failures;
    // The limit holds for the first delay too, not only for doubled ones.
    EXPECT_EQ(retryDelay(milliseconds(100), 1, milliseconds(50)), milliseconds(50)) << "never beyond the longest";
}

TEST(DownloadFileName, KeepsAPlainNameOfTheLastSegment)
{
    // Splitting has to come before decoding. "..%2F..%2Fetc%2Fpasswd" is one segment; decoded, its
    // slashes become underscores, giving ".._.._etc_passwd", and the leading dots go, leaving
    // "_.._etc_passwd". A name with nothing left after that, such as "..", falls back to
    // "quillmar-update". The result can therefore name neither another folder nor a hidden file.
    const std::pair<const char*, const char*> cases[] = {
        { "https://example.org/r/quillmar_1.4.0_amd64.deb", "quillmar_1.4.0_amd64.deb" },
        { "https://example.org/r/Quillmar%201.4.AppImage?x=1", "Quillmar_1.4.AppImage" },
        { "https://example.org/r/..%2F..%2Fetc%2Fpasswd", "_.._etc_passwd" },
        { "https://example.org/r/.hidden", "hidden" },
        { "https://example.org/", "quillmar-update" },
        { "https://example.org/r/..", "quillmar-update" },
    };
    for (const auto& [url, name] : cases)
        EXPECT_EQ(downloadFileName(url), name) << url;
}

} // namespace
