// Files opened with the application, uploaded into the bundled relay's file store over real
// HTTP: they wait for the running phase, arrive once and byte for byte, and every file that
// cannot be sent is named in an alert.

#include "platform/async/MainContext.h"
#include "relay/Relay.h"
#include "relay/RelayUpload.h"
#include "shell/Shell.h"
#include "shell/UploadQueue.h"
#include "support/TestEnvironment.h"
#include "unit/RecordingDoubles.h"
#include "support/BlockOn.h"
#include "support/ShellTestAccess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace quillmar;
using namespace quillmar::testing;
using namespace std::chrono_literals;

namespace {

// The relay script and its web files are taken from the source tree, so the tests run against the
// checkout rather than an installed copy.
const std::filesystem::path bundledWeb = std::filesystem::path(QUILLMAR_SOURCE_DIR) / "web";

// Reads in binary, so CR LF and NUL come back untouched. A file that cannot be opened yields an
// empty string, which then fails the comparison with the expected bytes.
std::string readWholeFile(const std::filesystem::path& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream contents;
    contents << file.rdbuf();
    return contents.str();
}

// The temporary stream is closed at the end of the statement, so the bytes are on their way to the
// file system before a caller hands the path on. An existing file is replaced.
void writeAll(const std::filesystem::path& path, const std::string& contents)
{
    std::ofstream(path, std::ios::binary) << contents;
}

// The bundled relay on the simulated printer, keeping its files in a folder of the test's own.
struct BundledRelay {
    // Holds the reference returned by the spawn; the destructor gives it back after the process
    // has ended.
    GSubprocess* process = nullptr;
    std::filesystem::path store;

    BundledRelay(std::int64_t port, std::filesystem::path storeFolder)
        : store(std::move(storeFolder))
    {
        auto launcher = g_subprocess_launcher_new(
            static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_SILENCE | G_SUBPROCESS_FLAGS_STDERR_SILENCE));
        g_subprocess_launcher_set_cwd(launcher, bundledWeb.c_str());
        // Both strings are named locals because argv keeps only pointers into them until the
        // spawn.
        std::string script = (bundledWeb / "tools/relay/quill_relay.py").string();
        std::string portText = std::to_string(port);
        // -I keeps Python from reading the environment's and the user's own module paths, and -B
        // keeps it from writing bytecode folders into the source tree. The closing nullptr ends
        // the list for GLib.
        const char* argv[] = { "/usr/bin/python3", "-I", "-B", script.c_str(), "--port", portText.c_str(),
            "--fake-port", "Simulated printer", "--only-fake", "--no-caffeinate", "--files-dir", store.c_str(), nullptr };
        process = g_subprocess_launcher_spawnv(launcher, argv, nullptr);
        g_object_unref(launcher);
        // Python needs a while before it listens, so the constructor holds the test back until a
        // probe recognises the relay. Each check runs one whole probe to its end in a nested main
        // loop; the 15 s are looked at only between probes.
        runMainContextUntil([&] { return blockOn(Relay::probe(port)).kind == ProbeOutcome::Kind::Ours; }, 15s);
    }
    // Waiting after the signal reaps the child and ensures that it no longer writes into the
    // store. The relay is a local of the test body, so this happens before TearDown removes the
    // folder around the store.
    ~BundledRelay()
    {
        g_subprocess_send_signal(process, SIGTERM);
        g_subprocess_wait(process, nullptr, nullptr);
        g_object_unref(process);
    }

    // Names starting with a dot are left out, so only visible files count. Directory order is
    // unspecified, hence the sort: expected lists have to be written in byte order.
    std::vector<std::string> storedNames() const
    {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(store))
            if (!entry.path().filename().string().starts_with("."))
                names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

// GoogleTest builds a new fixture for each test, so folder, port and recorders start fresh, while
// the home folder is shared by the whole process. Members are initialised in the order written:
// home comes first so that HOME is redirected before a shell exists. The queue is declared after
// the shell and is therefore released before it.
struct UploadQueueTest : ::testing::Test {
    std::filesystem::path home = temporaryHome();
    std::filesystem::path folder = makeTemporaryFolder("quillmar-uploads");
    std::int64_t port = unusedPort();
    std::shared_ptr<quillmar::testing::RecordingAlerts> alerts = std::make_shared<quillmar::testing::RecordingAlerts>();
    std::shared_ptr<quillmar::testing::RecordingPageView> page = std::make_shared<quillmar::testing::RecordingPageView>();

    void TearDown() override { std::filesystem::remove_all(folder); }

    std::shared_ptr<Shell> shell;
    std::shared_ptr<UploadQueue> uploads;

    // Called by the test rather than from the constructor, so that a relay can already be up on
    // the port when the shell is created. The recorders stay reachable through the fixture, where
    // the tests read the alerts and page scripts they collected.
    void makeShell()
    {
        ShellServices services;
        services.alerts = alerts;
        shell = Shell::create(ShellConfig { port, {} }, std::move(services));
        shell->setPageView(page);
        uploads = UploadQueue::create(shell);
    }

    std::filesystem::path file(const std::string& name, const std::string& contents)
    {
        auto path = folder / name;
        writeAll(path, contents);
        return path;
    }

    // Waits until the queue is idle and holds exactly the given number of files; a test whose
    // files cannot leave the queue passes that number. A failed ASSERT returns from this helper
    // only, so the test goes on and its own checks report as well.
    void settle(std::size_t stillWaiting = 0)
    {
        ASSERT_TRUE(runMainContextUntil([&] {
            return !uploads->busy() && uploads->waiting().size() == stillWaiting;
        }, 30s));
        // The condition is never true, so this simply runs the main loop for the full 200 ms.
        runMainContextUntil([] { return false; }, 200ms); // the alert that follows
    }
};

TEST_F(UploadQueueTest, FilesWaitForTheRunningPhaseAndArriveOnceAndByteIdentical)
{
    std::filesystem::create_directories(folder / "store");
    BundledRelay relay(port, folder / "store");
    makeShell();
    // Bytes that a text conversion would spoil: CR LF, NUL, non-UTF-8.
    std::string cube = "; cube\r\nG28\nG1 X10 Y10\n" + std::string("\0\xff\xfe", 3) + "M84\n";
    auto first = file("cube.gcode", cube);
    auto second = file("vase.gco", "G28\nM104 S200\n");

    // The same file comes three times, twice in one call and once spelled with a "." component,
    // yet it may wait only once and must keep its first place.
    uploads->add({ first, second, first });
    uploads->add({ folder / "." / "cube.gcode" });
    EXPECT_EQ(uploads->waiting(), (std::vector { first, second }));
    // Gives a premature upload time to show itself; without running the loop the empty store would
    // prove nothing.
    runMainContextUntil([] { return false; }, 300ms);
    EXPECT_TRUE(relay.storedNames().empty()) << "nothing is sent before the phase is running";

    // Entering the running phase is what releases the queue; no second add is needed.
    ShellTestAccess::setPhase(*shell, Running { shell->relayURL() });
    settle();
    EXPECT_EQ(relay.storedNames(), (std::vector<std::string> { "cube.gcode", "vase.gco" }));
    EXPECT_EQ(readWholeFile(folder / "store/cube.gcode"), cube);
    EXPECT_TRUE(alerts->shown.empty());

    // The page has not reported since it loaded: it is asked to show its files once it does,
    // not when a navigation commits and empties the table.
    EXPECT_TRUE(page->scripts.empty());
    // A report that does not list view.files as enabled must leave the request pending.
    shell->applyCommandStates(nlohmann::json::array());
    EXPECT_TRUE(page->scripts.empty());
    shell->applyCommandStates(nlohmann::json::parse(R"([{"id": "view.files", "enabled": true}])"));
    // Order matters here: the page first shows its files, then reloads the list.
    EXPECT_EQ(page->scripts, (std::vector<std::string> {
        "(window.__quillmar && window.__quillmar.run('view.files')), void 0",
        "(window.__quillmar && window.__quillmar.run('file.refresh')), void 0" }));
    shell->applyCommandStates(nlohmann::json::parse(R"([{"id": "view.files", "enabled": true}])"));
    EXPECT_EQ(page->scripts.size(), 2u) << "asked once per upload";

    // Opening it again later is a new request, which the relay stores beside the first.
    uploads->add({ second });
    // The first vase.gco has left the queue, so the duplicate rule no longer applies. In the
    // sorted list "vase (2).gco" precedes "vase.gco" because a space sorts before a dot.
    settle();
    EXPECT_EQ(relay.storedNames(), (std::vector<std::string> { "cube.gcode", "vase (2).gco", "vase.gco" }));
    // Two scripts from the first round plus two now, with no new report in between.
    EXPECT_EQ(page->scripts.size(), 4u) << "a page that has reported is asked at once";
}

TEST_F(UploadQueueTest, FilesThatCannotBeSentAreNamedAndTheRestArrive)
{
    std::filesystem::create_directories(folder / "store");
    BundledRelay relay(port, folder / "store");
    makeShell();
    ShellTestAccess::setPhase(*shell, Running { shell->relayURL() });

    auto good = file("good.gcode", "G28\n");
    auto missing = folder / "missing.gcode";
    std::filesystem::create_directories(folder / "folder.gcode");
    auto pipe = folder / "pipe.gcode";
    // Opening a FIFO for reading normally blocks until a writer appears, so it has to be
    // recognised by its type.
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    auto huge = file("huge.gcode", "");
    // One byte over the limit is the smallest size that must be refused.
    std::filesystem::resize_file(huge, RelayUpload::limit + 1); // sparse: costs no disk
    auto notes = file("notes.txt", "not G-code\n");

    // Of the six paths, four fail the local check and share one alert, in the order added. The
    // text file passes that check, and only the relay turns it down.
    uploads->add({ missing, folder / "folder.gcode", good, pipe, huge, notes });
    // Checked at once, before anything is sent.
    ASSERT_TRUE(runMainContextUntil([&] { return !alerts->shown.empty(); }, 5s));
    ASSERT_EQ(alerts->shown.size(), 1u);
    EXPECT_EQ(alerts->shown[0].message, "Quillmar cannot upload 4 files");
    EXPECT_EQ(alerts->shown[0].informativeText,
        "\u201Cmissing.gcode\u201D: It cannot be read: No such file or directory.\n"
        "\u201Cfolder.gcode\u201D: It is a folder, not a file.\n"
        "\u201Cpipe.gcode\u201D: It is not a regular file.\n"
        "\u201Chuge.gcode\u201D: It is larger than the relay accepts (256 MB).");

    settle();
    EXPECT_EQ(relay.storedNames(), (std::vector<std::string> { "good.gcode" }));
    // What the relay refuses is named with the relay's own reason.
    ASSERT_EQ(alerts->shown.size(), 2u);
    EXPECT_EQ(alerts->shown[1].message, "Quillmar cannot upload \u201Cnotes.txt\u201D");
    EXPECT_EQ(alerts->shown[1].informativeText, "The relay refused it: only G-code files (.gcode, .gco, .g) can be stored.");

    // A file that goes away while it waits is named when its turn comes.
    ShellTestAccess::setPhase(*shell, Starting {});
    // The file still exists when it is added and the starting phase holds it back, so the failure
    // can only come from the later attempt to send it.
    auto vanishing = file("vanishing.gcode", "G28\n");
    uploads->add({ vanishing });
    std::filesystem::remove(vanishing);
    ShellTestAccess::setPhase(*shell, Running { shell->relayURL() });
    // Expects an empty queue: a file that failed is dropped, not kept for another try.
    settle();
    ASSERT_EQ(alerts->shown.size(), 3u);
    EXPECT_EQ(alerts->shown[2].message, "Quillmar cannot upload \u201Cvanishing.gcode\u201D");
}

TEST_F(UploadQueueTest, WithoutARelayFilesKeepWaitingAndQuittingDropsThemWithAnAlert)
{
    makeShell(); // nothing listens on the port
    auto first = file("first.gcode", "G28\n");
    auto second = file("second.gcode", "G28\n");
    ShellTestAccess::setPhase(*shell, Running { shell->relayURL() });
    uploads->add({ first, second });
    // Both files must still be waiting once the queue is idle, unlike a refused file, which leaves
    // it.
    settle(2);
    EXPECT_TRUE(alerts->shown.empty()) << "a relay that is gone got nothing: the files wait";
    EXPECT_EQ(uploads->waiting(), (std::vector { first, second }));

    // The alert is handed back to the caller instead of being shown, and the queue is emptied by
    // the same call.
    auto dropped = uploads->dropWaiting();
    ASSERT_TRUE(dropped.has_value());
    EXPECT_EQ(dropped->message, "2 files were not uploaded");
    EXPECT_NE(dropped->informativeText.find("\u201Cfirst.gcode\u201D\n\u201Csecond.gcode\u201D"), std::string::npos)
        << dropped->informativeText;
    EXPECT_TRUE(uploads->waiting().empty());
    EXPECT_FALSE(uploads->dropWaiting().has_value()) << "nothing waits any more";
}

} // namespace
