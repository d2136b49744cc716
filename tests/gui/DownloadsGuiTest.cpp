// Downloads in the real web view: the save panel's answer, the hidden temporary file beside the
// destination, the move or replacement when the transfer ends, and what a failure leaves.

#include "DownloadServer.h"
#include "WebViewTestSupport.h"

#include "webview/DownloadNames.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace quillmar;
using namespace quillmar::testing;
namespace fs = std::filesystem;

namespace {

// The unnamed stream is destroyed at the end of the statement, which flushes and closes the file,
// so the next statement can read the bytes back. An existing file is truncated first.
void write(const fs::path& file, const std::string& contents) { std::ofstream(file, std::ios::binary) << contents; }

// A file that cannot be opened reads as an empty string rather than an error, so the polling
// conditions below may call this before the file exists.
std::string read(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::ostringstream contents;
    contents << in.rdbuf();
    return contents.str();
}

// Sorted because directory iteration has no defined order, which lets tests compare with a literal
// list. Names starting with a dot are listed too, so a result of just "part.gcode" also proves
// that no hidden temporary file remains.
std::vector<std::string> namesIn(const fs::path& folder)
{
    std::vector<std::string> names;
    for (const auto& item : fs::directory_iterator(folder))
        names.push_back(item.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Enough data that the engine has written some of it when the transfer stops half-way.
std::string bodyOf(char fill) { return std::string(256 * 1024, fill); }

// The name goes between the quotes as it is, with no escaping, so it must not contain a quote or a
// backslash itself.
std::string attachment(const std::string& name) { return "attachment; filename=\"" + name + "\""; }

// Follows the destination's path in the alert text, and is expected only when a file stood at the
// destination before the download.
const std::string leftUnchanged = "\n\nThe file already there was left unchanged.";

// A folder nobody may add to or rename in, root included while the test runs (an immutable
// folder, where the file system has the flag; else plain permissions, which root ignores).
class ReadOnlyFolder {
public:
    explicit ReadOnlyFolder(fs::path folder) : m_folder(std::move(folder))
    {
        if (geteuid() != 0) {
            // 0555 keeps read and search permission, so the folder can still be listed and its
            // files read, while adding, renaming or removing an entry is refused.
            m_applied = ::chmod(m_folder.c_str(), 0555) == 0;
            m_chmod = true;
            return;
        }
        m_applied = setImmutable(true);
    }
    ~ReadOnlyFolder()
    {
        // Undone only if it took effect. As a local of the test body this object is destroyed
        // before the fixture, on an early return too, so the folder is writable again by the time
        // the fixture goes away.
        if (!m_applied)
            return;
        if (m_chmod)
            ::chmod(m_folder.c_str(), 0755);
        else
            setImmutable(false);
    }
    // False when neither way worked; the test must then skip, since the folder would still accept
    // the download.
    bool applied() const { return m_applied; }

private:
    bool setImmutable(bool on)
    {
        int fd = ::open(m_folder.c_str(), O_RDONLY | O_DIRECTORY);
        if (fd < 0)
            return false;
        int flags = 0;
        // The flags are read first and only the immutable bit is changed, so the folder's other
        // attributes survive. With that bit at 0x10, flags of 0x80000 become 0x80010 and later go
        // back to 0x80000.
        bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        if (ok) {
            flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
            ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        ::close(fd);
        return ok;
    }

    fs::path m_folder;
    bool m_applied = false;
    bool m_chmod = false;
};

class DownloadsGui : public HostedWebViewTest {
protected:
    void SetUp() override
    {
        // The lambda reads `destination` when the panel is asked, not now. Tests that need another
        // answer replace this one before they start a download.
        savePanel->answer = [this](const SavePanelOptions&) { return destination; };
        open(server.url("/"));
    }

    // Follows a link of the page to `path`; the server's answer makes it a download.
    void start(const std::string& path) { clickLink(server.url(path)); }

    bool waitForHeld(const std::string& path, std::size_t count = 1)
    {
        return runUntil([&] { return server.heldCount(path) >= count; });
    }

    // Bytes written so far into each hidden temporary file in the destination's folder, by
    // its UUID. WebKit creates the file it is given and fills a ".wkdownload" sibling, which
    // it renames over that file when the transfer is complete.
    std::map<std::string, std::uintmax_t> temporaryFiles()
    {
        // The whole name must match, so the finished "part.gcode" is not counted. The last group
        // is optional, which lets the file and its sibling share one key, the UUID in the first
        // group.
        static const std::regex form(R"(\.part\.gcode\.([0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12})\.download(\.wkdownload)?)");
        std::map<std::string, std::uintmax_t> found;
        for (const auto& name : namesIn(folder)) {
            std::smatch match;
            // Sizes are added per UUID: an empty ".download" beside a ".download.wkdownload" of
            // 65536 bytes gives one entry of 65536, so a single transfer never counts as two.
            if (std::regex_match(name, match, form))
                found[match[1]] += fs::file_size(folder / name);
        }
        return found;
    }

    // Needs exactly `count` different UUIDs, each with some bytes on disk. Two transfers sharing
    // one temporary file would give a single entry and never satisfy a count of 2.
    bool waitForWrittenTemporaryFiles(std::size_t count)
    {
        return runUntil([&] {
            auto files = temporaryFiles();
            return files.size() == count && std::all_of(files.begin(), files.end(), [](const auto& file) { return file.second > 0; });
        });
    }

    bool waitForAlert() { return runUntil([&] { return !alerts->shown.empty(); }); }

    // Saves a held file to `destination`, checking the disk mid-way, and lets it complete.
    void saveHeldFile(const std::optional<std::string>& oldContents)
    {
        if (oldContents)
            write(destination, *oldContents);
        // The last field, true, makes the server hold the transfer part-way until finish() or
        // drop() is called for the path; with false the answer runs through by itself.
        server.file("/part", { bodyOf('n'), attachment("part.gcode"), true });
        start("/part");
        ASSERT_TRUE(waitForHeld("/part"));
        // Data must already be on disk before the destination is looked at, or the mid-way checks
        // would pass merely because nothing had been written yet.
        ASSERT_TRUE(waitForWrittenTemporaryFiles(1)) << ::testing::PrintToString(namesIn(folder));
        ASSERT_EQ(savePanel->asked.size(), 1u);
        EXPECT_EQ(savePanel->asked[0].fileName, "part.gcode");
        EXPECT_TRUE(savePanel->asked[0].canCreateFolders);
        // Mid-way the destination is as it was.
        if (oldContents)
            EXPECT_EQ(read(destination), *oldContents);
        else
            EXPECT_FALSE(fs::exists(destination));

        server.finish("/part");
        // Both halves are needed: the list shows that the temporary file is gone, and the contents
        // tell the new file from an old one of the same name.
        ASSERT_TRUE(runUntil([&] { return namesIn(folder) == std::vector<std::string> { "part.gcode" } && read(destination) == bodyOf('n'); }))
            << ::testing::PrintToString(namesIn(folder));
        // What follows checks that something is absent, which would hold trivially if looked at
        // too soon, so a late alert gets its chance to appear first.
        settle();
        EXPECT_TRUE(alerts->shown.empty());
        EXPECT_TRUE(host().coordinator().downloads()->entries().empty());
    }

    DownloadServer server;
    // Must stay declared before `destination`, whose initializer uses it; members are initialized
    // in declaration order.
    fs::path folder = makeTemporaryFolder("quillmar-saved");
    fs::path destination = folder / "part.gcode";
};

TEST_F(DownloadsGui, ANewFileIsWrittenHiddenBesideItsNameAndMovedThere)
{
    saveHeldFile(std::nullopt);
}

TEST_F(DownloadsGui, AnExistingFileStaysIntactUntilTheDownloadFinishesThenIsReplaced)
{
    saveHeldFile("old contents");
}

TEST_F(DownloadsGui, AConnectionDroppedHalfWayLeavesTheDestinationAsItWasAndSaysSo)
{
    // Both rounds share one fixture, so each sets up its own starting state: the alerts are
    // cleared to make the count of one hold per round, and the second round removes the file that
    // the first one kept.
    for (bool existing : { true, false }) {
        SCOPED_TRACE(existing ? "over an existing file" : "to a new name");
        alerts->shown.clear();
        if (existing)
            write(destination, "old contents");
        else
            fs::remove(destination);
        server.file("/part", { bodyOf('n'), attachment("part.gcode"), true });
        start("/part");
        ASSERT_TRUE(waitForHeld("/part"));
        ASSERT_TRUE(waitForWrittenTemporaryFiles(1));
        // Dropped only once bytes are on disk, so the failure has a partial temporary file to
        // clean up.
        server.drop("/part");

        ASSERT_TRUE(waitForAlert()) << ::testing::PrintToString(namesIn(folder)) << " size "
            << (fs::exists(destination) ? fs::file_size(destination) : 0) << " entries "
            << host().coordinator().downloads()->entries().size() << " asked " << savePanel->asked.size();
        // The engine reports the failed download as finished too: it must not be put in place.
        settle();
        ASSERT_EQ(alerts->shown.size(), 1u);
        const Alert& alert = alerts->shown[0];
        EXPECT_EQ(alert.style, Alert::Style::Warning);
        EXPECT_EQ(alert.message, "\u201Cpart.gcode\u201D could not be saved");
        // The text ends with a blank line and the path; over an existing file, another blank line
        // and the unchanged notice follow.
        std::string tail = "\n\n" + destination.string() + (existing ? leftUnchanged : "");
        EXPECT_TRUE(alert.informativeText.ends_with(tail)) << alert.informativeText;
        // Being longer than the tail shows that some error text precedes it, without tying the
        // test to the engine's wording.
        EXPECT_GT(alert.informativeText.size(), tail.size()) << "the engine's error comes first";
        EXPECT_TRUE(alert.attachedToWindow);
        if (existing) {
            EXPECT_EQ(read(destination), "old contents");
            EXPECT_EQ(namesIn(folder), std::vector<std::string> { "part.gcode" });
        } else {
            EXPECT_TRUE(namesIn(folder).empty());
        }
    }
}

TEST_F(DownloadsGui, AReadOnlyFolderGetsTheAlertAndKeepsItsFile)
{
    // Has to come before the folder is locked, because creating the file adds an entry to the
    // folder.
    write(destination, "old contents");
    ReadOnlyFolder readOnly(folder);
    if (!readOnly.applied())
        GTEST_SKIP() << "this file system cannot make a folder read-only for this user";
    server.file("/part", { bodyOf('n'), attachment("part.gcode"), false });
    start("/part");
    ASSERT_TRUE(waitForAlert());
    settle();
    ASSERT_EQ(alerts->shown.size(), 1u);
    EXPECT_EQ(alerts->shown[0].message, "\u201Cpart.gcode\u201D could not be saved");
    EXPECT_TRUE(alerts->shown[0].informativeText.ends_with("\n\n" + destination.string() + leftUnchanged))
        << alerts->shown[0].informativeText;
    EXPECT_EQ(read(destination), "old contents");
    EXPECT_EQ(namesIn(folder), std::vector<std::string> { "part.gcode" });
}

TEST_F(DownloadsGui, TwoDownloadsOfOneNameIntoOneFolderUseTheirOwnTemporaryFilesAndBothComplete)
{
    // Same suggested name but different fill characters, so the contents of the destination tell
    // which download was put there last.
    server.file("/first", { bodyOf('1'), attachment("part.gcode"), true });
    server.file("/second", { bodyOf('2'), attachment("part.gcode"), true });
    start("/first");
    ASSERT_TRUE(waitForHeld("/first"));
    // The second as the page's own download request, while the first is in flight.
    g_object_unref(webkit_web_view_download_uri(view, server.url("/second").c_str()));
    ASSERT_TRUE(waitForHeld("/second"));
    ASSERT_TRUE(waitForWrittenTemporaryFiles(2)) << ::testing::PrintToString(namesIn(folder)) << " asked "
        << savePanel->asked.size() << " entries " << host().coordinator().downloads()->entries().size()
        << " started " << downloads.size();
    EXPECT_EQ(host().coordinator().downloads()->entries().size(), 2u);

    // Finishing them one at a time fixes the order: the destination first holds the '1' body and
    // is then replaced by the '2' body. One remaining name means that both temporary files are
    // gone.
    server.finish("/first");
    ASSERT_TRUE(runUntil([&] { return fs::exists(destination) && read(destination) == bodyOf('1'); }));
    server.finish("/second");
    ASSERT_TRUE(runUntil([&] { return namesIn(folder).size() == 1 && read(destination) == bodyOf('2'); }))
        << ::testing::PrintToString(namesIn(folder));
    settle();
    EXPECT_TRUE(alerts->shown.empty());
}

TEST_F(DownloadsGui, ACancelledSavePanelCancelsTheDownloadWithoutAWord)
{
    savePanel->answer = nullptr; // the user cancels
    server.file("/part", { bodyOf('n'), attachment("part.gcode"), true });
    start("/part");
    // Waits for the question itself; before it, the checks for no alert, no file and no entry
    // would pass without a cancellation having happened.
    ASSERT_TRUE(runUntil([&] { return !savePanel->asked.empty(); }));
    // The engine reports the cancellation as a failure, then as finished: neither shows anything.
    settle();
    runFor(std::chrono::milliseconds(300));
    EXPECT_TRUE(alerts->shown.empty());
    EXPECT_TRUE(namesIn(folder).empty());
    EXPECT_TRUE(host().coordinator().downloads()->entries().empty());
}

TEST_F(DownloadsGui, ALinkChosenAsDestinationIsReplacedAndItsTargetLeftAlone)
{
    // The target lives in a folder of its own, so the listing of `folder` at the end concerns only
    // the link's replacement.
    fs::path target = makeTemporaryFolder("quillmar-link-target") / "target.gcode";
    write(target, "target contents");
    fs::create_symlink(target, destination);
    server.file("/part", { bodyOf('n'), attachment("part.gcode"), false });
    start("/part");
    // is_symlink looks at the link itself while exists follows it. The first test alone would also
    // be true with nothing at the path, so the second makes sure that a file has taken the link's
    // place.
    ASSERT_TRUE(runUntil([&] { return !fs::is_symlink(destination) && fs::exists(destination); }));
    EXPECT_EQ(read(destination), bodyOf('n'));
    EXPECT_EQ(read(target), "target contents");
    EXPECT_EQ(namesIn(folder), std::vector<std::string> { "part.gcode" });
}

TEST_F(DownloadsGui, AHostileSuggestedNameNamesAFileInTheChosenFolderOnly)
{
    // The user accepts whatever name the panel proposes, in a folder two levels down.
    fs::path chosen = folder / "a" / "b";
    fs::create_directories(chosen);
    savePanel->answer = [&](const SavePanelOptions& options) { return chosen / options.fileName; };
    struct Case {
        std::string suggested;
        std::string saved;
    };
    // Joined unaltered, "../../x" under a/b would land in `folder` as x, which the listings at the
    // end would show. The expected name keeps only the last part, loses a leading dot, and becomes
    // the fallback when nothing usable is left, as with "..".
    const Case cases[] = { { "../../x", "x" }, { ".bashrc", "bashrc" }, { "..", std::string(DownloadNames::fallbackName) } };
    for (std::size_t index = 0; index < std::size(cases); ++index) {
        const Case& c = cases[index];
        std::string path = "/hostile" + std::to_string(index);
        server.file(path, { bodyOf('h'), attachment(c.suggested), false });
        start(path);
        // Saved files accumulate in the folder, so case 0 expects one name, case 1 two and case 2
        // three; an extra temporary file would break the count.
        ASSERT_TRUE(runUntil([&] { return namesIn(chosen).size() == index + 1 && fs::exists(chosen / c.saved); }))
            << c.suggested << ": "
            << ::testing::PrintToString(namesIn(chosen));
        EXPECT_EQ(savePanel->asked.back().fileName, c.saved);
    }
    settle();
    EXPECT_EQ(namesIn(chosen).size(), std::size(cases)) << ::testing::PrintToString(namesIn(chosen));
    EXPECT_EQ(namesIn(folder), std::vector<std::string> { "a" });
    EXPECT_EQ(namesIn(folder / "a"), std::vector<std::string> { "b" });
    EXPECT_TRUE(alerts->shown.empty());
}

// The file chooser GTK shows when no desktop portal answers (the test bus has none).
GtkFileChooserDialog* shownChooser()
{
    // The list hands out a reference for each item, which is dropped at once because GTK holds its
    // own on a toplevel. The returned pointer is therefore borrowed and valid only while the
    // dialog lives.
    GListModel* toplevels = gtk_window_get_toplevels();
    for (guint index = 0; index < g_list_model_get_n_items(toplevels); ++index) {
        auto* window = static_cast<GtkWidget*>(g_list_model_get_item(toplevels, index));
        g_object_unref(window);
        if (GTK_IS_FILE_CHOOSER_DIALOG(window) && gtk_widget_get_visible(window))
            return GTK_FILE_CHOOSER_DIALOG(window);
    }
    return nullptr;
}

TEST_F(DownloadsGui, GtksFileChooserIsModalOnTheWindowWithTheNamePresetAndSavesThere)
{
    // The fake panel is removed before the page is opened again, so that the save question goes to
    // GTK's own chooser.
    savePanel = nullptr;
    open(server.url("/"));
    server.file("/part", { bodyOf('n'), attachment("../part.gcode"), false });

    start("/part");
    ASSERT_TRUE(runUntil([&] { return shownChooser() != nullptr; }));
    GtkFileChooserDialog* chooser = shownChooser();
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(chooser)), GTK_WINDOW(window));
    EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(chooser)));
    char* preset = gtk_file_chooser_get_current_name(GTK_FILE_CHOOSER(chooser));
    EXPECT_STREQ(preset, "part.gcode");
    g_free(preset);
    EXPECT_TRUE(gtk_file_chooser_get_create_folders(GTK_FILE_CHOOSER(chooser)));
    GFile* saveIn = g_file_new_for_path(folder.c_str());
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), saveIn, nullptr);
    g_object_unref(saveIn);
    // As a user may type it: the whole path in the name field.
    gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), destination.c_str());
    // The chooser changes folder in the background.
    auto chosenFile = [&] {
        // Both the file and its path are owned by the caller and may be null while the chooser is
        // still changing folder; that reads as an empty string, so the polling goes on.
        GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(chooser));
        char* path = file ? g_file_get_path(file) : nullptr;
        std::string text = path ? path : "";
        g_free(path);
        if (file)
            g_object_unref(file);
        return text;
    };
    ASSERT_TRUE(runUntil([&] { return chosenFile() == destination.string(); })) << chosenFile();
    runFor(std::chrono::milliseconds(500));
    gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
    ASSERT_TRUE(runUntil([&] { return namesIn(folder) == std::vector<std::string> { "part.gcode" } && read(destination) == bodyOf('n'); }))
        << ::testing::PrintToString(namesIn(folder));

    // Cancelled in the chooser: nothing saved, nothing said.
    start("/part");
    ASSERT_TRUE(runUntil([&] { return shownChooser() != nullptr; }));
    // Looked up afresh, because the dialog of the first download is a different one and may no
    // longer exist.
    gtk_dialog_response(GTK_DIALOG(shownChooser()), GTK_RESPONSE_CANCEL);
    ASSERT_TRUE(runUntil([&] { return shownChooser() == nullptr; }));
    settle();
    EXPECT_TRUE(alerts->shown.empty());
    // The one name left is the file saved in the first half; the cancelled download added nothing
    // beside it.
    EXPECT_EQ(namesIn(folder), std::vector<std::string> { "part.gcode" });
}

} // namespace
