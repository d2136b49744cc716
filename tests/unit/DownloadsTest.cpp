/*
 * Follows a download from the server's suggested name to the finished file. DownloadNames turns
 * the suggestion into a single file name and derives a hidden temporary name beside the chosen
 * destination. Downloads records that destination under the address of the engine's download
 * object, then either renames the temporary file into place on didFinish or removes it and shows
 * an alert on didFail. The tests play the engine: they write the temporary file between the choice
 * and the report, using real files in a temporary folder.
 */
#include "webview/DownloadNames.h"
#include "webview/Downloads.h"

#include "RecordingDoubles.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <sys/stat.h>

#include <glib.h>

using namespace quillmar;
using namespace quillmar::testing;
namespace fs = std::filesystem;

namespace {

void write(const fs::path& file, const std::string& contents) { std::ofstream(file, std::ios::binary) << contents; }

// A file that cannot be opened reads as an empty string, so a comparison with expected text fails
// instead of throwing.
std::string read(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::ostringstream contents;
    contents << in.rdbuf();
    return contents.str();
}

// Hidden names are listed too, so a temporary file left behind shows up in the comparisons.
// Sorting is needed because directory_iterator promises no order.
std::vector<std::string> namesIn(const fs::path& folder)
{
    std::vector<std::string> names;
    for (const auto& item : fs::directory_iterator(folder))
        names.push_back(item.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(DownloadNames, TheServersSuggestionNamesOneFileAndNothingElse)
{
    struct Case {
        std::string suggested;
        std::string preset;
    };
    // What follows the last slash or backslash is kept, control characters are dropped, and dots
    // and spaces are stripped from the front: " . .hidden  " becomes "hidden". When nothing is
    // left, as with "dir/" or "...", the fallback name is used. The U+0085 literal is split in two
    // because the "e" of "eport" would otherwise be read as part of the hex escape.
    const Case cases[] = {
        { "part.gcode", "part.gcode" },
        { "../../x", "x" },
        { "..\\..\\evil.gcode", "evil.gcode" },
        { "/etc/passwd", "passwd" },
        { ".bashrc", "bashrc" },
        { "...", std::string(DownloadNames::fallbackName) },
        { "..", std::string(DownloadNames::fallbackName) },
        { "dir/", std::string(DownloadNames::fallbackName) },
        { "", std::string(DownloadNames::fallbackName) },
        { " . .hidden  ", "hidden" },
        { "a\nb\tc\x01\x7f.gcode", "abc.gcode" },
        { "r\xC2\x85" "eport.txt", "report.txt" }, // U+0085, a C1 control
        { "caf\xC3\xA9 v2.gcode", "caf\xC3\xA9 v2.gcode" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(DownloadNames::presetName(c.suggested), c.preset) << c.suggested;

    // Bytes that are not UTF-8 become replacement characters instead of reaching the name field.
    std::string fixed = DownloadNames::presetName("bad\xFF.gcode");
    EXPECT_TRUE(g_utf8_validate(fixed.c_str(), -1, nullptr));
    // Both ends must survive; what stands in for the bad byte is left open.
    EXPECT_TRUE(fixed.starts_with("bad") && fixed.ends_with(".gcode")) << fixed;

    // A very long suggestion is cut on a character boundary, leaving room for the temporary name.
    std::string longName;
    for (int i = 0; i < 200; ++i)
        longName += "\xC3\xA9";
    std::string cut = DownloadNames::presetName(longName);
    // 47 bytes is what the temporary name adds: a leading dot, a dot before the UUID, the UUID's
    // 36 characters and the 9 of ".download". That leaves 255 - 47 = 208 bytes, so the 400 bytes
    // of this name are cut to 104 two-byte characters.
    EXPECT_LE(cut.size() + 47, 255u);
    EXPECT_TRUE(g_utf8_validate(cut.c_str(), -1, nullptr));
    EXPECT_EQ(DownloadNames::temporaryFile(fs::path("/d") / cut, DownloadNames::newUuid()).filename().string().size(), 255u);
}

TEST(DownloadNames, TheTemporaryFileIsHiddenUniqueAndBesideTheDestination)
{
    std::string first = DownloadNames::newUuid();
    // The match covers the whole string, so lower-case digits or surrounding braces would fail.
    EXPECT_TRUE(std::regex_match(first, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}"))) << first;
    EXPECT_NE(first, DownloadNames::newUuid());

    EXPECT_EQ(DownloadNames::temporaryFile("/home/u/prints/part.gcode", "0A1B2C3D-0000-4000-8000-00000000000F"),
        fs::path("/home/u/prints/.part.gcode.0A1B2C3D-0000-4000-8000-00000000000F.download"));

    // A destination name the file system takes, but too long to decorate, is shortened in the
    // temporary name only.
    fs::path destination = fs::path("/d") / std::string(250, 'n');
    fs::path temporary = DownloadNames::temporaryFile(destination, first);
    EXPECT_EQ(temporary.parent_path(), fs::path("/d"));
    // Undecorated the name fits, but 250 + 47 = 297 bytes would not, so 208 of the 250 letters
    // remain. The destination itself keeps its full name.
    EXPECT_EQ(temporary.filename().string().size(), 255u);
    // The cut falls on the destination's part of the name. The UUID stays whole, as it is what
    // keeps two temporary files apart.
    EXPECT_TRUE(temporary.filename().string().ends_with("." + first + ".download"));
}

struct DownloadsTest : ::testing::Test {
    // Stands for the engine's download objects: only their addresses count.
    int firstDownload = 0, secondDownload = 0;
    std::shared_ptr<RecordingAlerts> alerts = std::make_shared<RecordingAlerts>();
    Downloads downloads { alerts };
    fs::path folder = makeTemporaryFolder("quillmar-downloads");
    fs::path destination = folder / "part.gcode";

    // What the engine does: write the whole file where it was told to.
    fs::path chooseAndWrite(DownloadKey key, const fs::path& chosen, const std::string& contents)
    {
        // This call both records the destination under the key and returns the temporary path, so
        // it has to come before any writing. A later didFinish or didFail finds the download by
        // that record.
        fs::path temporary = downloads.destinationChosen(key, chosen);
        write(temporary, contents);
        return temporary;
    }

    const Alert& alertShown()
    {
        // Alerts arrive through the main context, so the loop runs until one is there or five
        // seconds pass. A timeout does not end the function, and at(0) then throws instead of
        // reading past the end of an empty list.
        EXPECT_TRUE(runMainContextUntil([&] { return !alerts->shown.empty(); }, std::chrono::seconds(5)));
        return alerts->shown.at(0);
    }
};

TEST_F(DownloadsTest, AFinishedDownloadGoesInPlaceNewOrReplacingInOneStep)
{
    fs::path temporary = chooseAndWrite(&firstDownload, destination, "new file");
    EXPECT_EQ(temporary.parent_path(), folder);
    ASSERT_EQ(downloads.entries().size(), 1u);
    EXPECT_EQ(downloads.entries().at(&firstDownload).destination, destination);
    downloads.didFinish(&firstDownload);
    EXPECT_EQ(read(destination), "new file");
    EXPECT_EQ(namesIn(folder), std::vector<std::string> { "part.gcode" });
    // Finishing also drops the record, so a further report for the same key would find nothing to
    // act on.
    EXPECT_TRUE(downloads.entries().empty());

    // Over a private file: the new one takes its place, and its permissions.
    ::chmod(destination.c_str(), 0600);
    struct stat before;
    ::stat(destination.c_str(), &before);
    chooseAndWrite(&secondDownload, destination, "newer file");
    downloads.didFinish(&secondDownload);
    EXPECT_EQ(read(destination), "newer file");
    struct stat after;
    ::stat(destination.c_str(), &after);
    // A rename brings the temporary file's inode with it, whereas writing into the old file would
    // have kept the inode the same.
    EXPECT_NE(after.st_ino, before.st_ino) << "replaced by a rename, not rewritten in place";
    // The temporary file was created with default permissions, so the old file's mode has to be
    // carried over to it; otherwise replacing a private file could open it to others.
    EXPECT_EQ(after.st_mode & 0777, 0600u);
    EXPECT_EQ(namesIn(folder), std::vector<std::string> { "part.gcode" });

    // The condition is never met, so the loop runs for the full 50 milliseconds and a late alert
    // would have time to appear.
    runMainContextUntil([] { return false; }, std::chrono::milliseconds(50));
    EXPECT_TRUE(alerts->shown.empty());
}

TEST_F(DownloadsTest, AFailedDownloadLeavesTheOldFileAndIsNeverPutInPlaceByItsLaterFinish)
{
    write(destination, "old");
    fs::path temporary = chooseAndWrite(&firstDownload, destination, "half");
    downloads.didFail(&firstDownload, "Connection terminated unexpectedly");
    // WebKit reports the finish after the failure.
    downloads.didFinish(&firstDownload);

    EXPECT_EQ(read(destination), "old");
    // The half-written temporary file is gone. didFail also forgot the download, which is why the
    // finish that follows has nothing to put in place.
    EXPECT_EQ(namesIn(folder), std::vector<std::string> { "part.gcode" });
    const Alert& alert = alertShown();
    EXPECT_EQ(alert.style, Alert::Style::Warning);
    EXPECT_EQ(alert.message, "\u201Cpart.gcode\u201D could not be saved");
    // Three parts separated by blank lines: the engine's reason, the full path, and a sentence
    // about the existing file that is added when something is at the destination.
    EXPECT_EQ(alert.informativeText,
        "Connection terminated unexpectedly\n\n" + destination.string() + "\n\nThe file already there was left unchanged.");
    EXPECT_TRUE(alert.buttons.empty());
    EXPECT_TRUE(alert.attachedToWindow);
    EXPECT_EQ(alerts->shown.size(), 1u);
}

TEST_F(DownloadsTest, WithoutAFileAtTheDestinationTheAlertSaysNothingOfOne)
{
    chooseAndWrite(&firstDownload, destination, "half");
    downloads.didFail(&firstDownload, "Boom");
    EXPECT_EQ(alertShown().informativeText, "Boom\n\n" + destination.string());
    EXPECT_TRUE(namesIn(folder).empty());
}

TEST_F(DownloadsTest, ReportsForDownloadsWithoutADestinationAreIgnored)
{
    // A cancelled save panel records nothing; the engine's reports for it change nothing.
    write(destination, "old");
    // No destination was chosen for this key, so there is no record to find and the failure raises
    // no alert, although a file stands at the path other tests use.
    downloads.didFail(&firstDownload, "Cancelled");
    downloads.didFinish(&firstDownload);
    runMainContextUntil([] { return false; }, std::chrono::milliseconds(50));
    EXPECT_TRUE(alerts->shown.empty());
    EXPECT_EQ(read(destination), "old");
}

TEST_F(DownloadsTest, APlacementThatFailsRemovesTheTemporaryFileAndTellsWhy)
{
    // A folder has taken the chosen name meanwhile: a file cannot replace it.
    fs::create_directory(destination);
    write(destination / "inside", "kept");
    chooseAndWrite(&firstDownload, destination, "data");
    downloads.didFinish(&firstDownload);

    EXPECT_EQ(read(destination / "inside"), "kept");
    EXPECT_EQ(namesIn(folder), std::vector<std::string> { "part.gcode" });
    const Alert& alert = alertShown();
    // The reason is the system's text for the failed rename: putting a file over a folder gives
    // EISDIR. The closing sentence appears for a folder too, as it depends on something being
    // there and not on its kind.
    EXPECT_EQ(alert.informativeText,
        std::string(g_strerror(EISDIR)) + "\n\n" + destination.string() + "\n\nThe file already there was left unchanged.");
}

TEST_F(DownloadsTest, TwoDownloadsToOneNameWriteToDifferentFilesAndBothComplete)
{
    fs::path first = chooseAndWrite(&firstDownload, destination, "first");
    fs::path second = chooseAndWrite(&secondDownload, destination, "second");
    // Both names start from the same destination, and the UUID in each makes them differ. With a
    // shared temporary file the two downloads would write over each other.
    EXPECT_NE(first, second);
    EXPECT_EQ(downloads.entries().size(), 2u);
    downloads.didFinish(&firstDownload);
    EXPECT_EQ(read(destination), "first");
    downloads.didFinish(&secondDownload);
    // Whichever finishes last stands at the destination: the second placement replaces the first
    // as it would any older file.
    EXPECT_EQ(read(destination), "second");
    EXPECT_EQ(namesIn(folder), std::vector<std::string> { "part.gcode" });
}

TEST_F(DownloadsTest, ALinkAtTheDestinationIsReplacedAndWhatItPointedAtIsLeftAlone)
{
    fs::path elsewhere = makeTemporaryFolder("quillmar-elsewhere") / "target.gcode";
    write(elsewhere, "target");
    fs::create_symlink(elsewhere, destination);
    chooseAndWrite(&firstDownload, destination, "download");
    downloads.didFinish(&firstDownload);
    // A rename acts on the link itself and does not follow it. Writing through the destination
    // path would have changed the target instead.
    EXPECT_FALSE(fs::is_symlink(destination));
    EXPECT_EQ(read(destination), "download");
    EXPECT_EQ(read(elsewhere), "target");

    // A link whose target is missing is still something at the destination: replaced, and
    // nothing is created where it pointed.
    fs::remove(destination);
    fs::path missing = elsewhere.parent_path() / "missing.gcode";
    fs::create_symlink(missing, destination);
    // A test such as fs::exists follows the link and would report nothing here, so the placement
    // must not depend on one to notice the link.
    chooseAndWrite(&secondDownload, destination, "again");
    downloads.didFinish(&secondDownload);
    EXPECT_EQ(read(destination), "again");
    EXPECT_FALSE(fs::exists(missing));
}

} // namespace
