// The relay log: its preparation before each launch and the reading of its last lines.

#include "RelayTestSupport.h"

#include "relay/Relay.h"

#include <ctime>
#include <regex>

#include <gtest/gtest.h>

#include <fstream>

using namespace quillmar;
using namespace quillmar::test;
using nlohmann::json;

namespace {

const std::regex separatorPattern("--- Quillmar app started the relay (\\d{4})-(\\d\\d)-(\\d\\d)T(\\d\\d):(\\d\\d):(\\d\\d)Z\n");

class RelayLogTest : public ::testing::Test {
protected:
    void SetUp() override { clearTestHome(); }

    // Launches a relay that prints one line on each stream and exits; waits for its exit report.
    void runRelayPrinting(const std::string& text)
    {
        FakeRelayRoot root(json { { "print", text }, { "exit_after", 0 } });
        auto relay = Relay::create(freePort(), root.webRoot(), {});
        bool ended = false;
        relay->onUnexpectedExit = [&](std::int32_t) { ended = true; };
        auto error = relay->launch();
        ASSERT_FALSE(error) << error->description;
        ASSERT_TRUE(runMainContextUntil([&] { return ended; }, std::chrono::seconds(20)));
    }
};

TEST_F(RelayLogTest, LogPathIsUnderHome)
{
    EXPECT_EQ(Relay::logPath(), testHome() / "Library/Logs/Quillmar/relay.log");
}

TEST_F(RelayLogTest, FirstLaunchOnAFreshHomeCreatesTheFolderAndOneSeparator)
{
    ASSERT_FALSE(std::filesystem::exists(testHome() / "Library"));
    const std::time_t before = std::time(nullptr);
    runRelayPrinting("hello");
    const std::time_t after = std::time(nullptr);

    std::string log = readFile(Relay::logPath());
    std::smatch match;
    ASSERT_TRUE(std::regex_search(log, match, separatorPattern)) << log;
    EXPECT_EQ(match.position(0), 0);
    EXPECT_EQ(log.substr(match.length(0)), "out: hello\nerr: hello\n");

    std::tm stamp {};
    stamp.tm_year = std::stoi(match[1]) - 1900;
    stamp.tm_mon = std::stoi(match[2]) - 1;
    stamp.tm_mday = std::stoi(match[3]);
    stamp.tm_hour = std::stoi(match[4]);
    stamp.tm_min = std::stoi(match[5]);
    stamp.tm_sec = std::stoi(match[6]);
    const std::time_t written = timegm(&stamp);
    EXPECT_GE(written, before);
    EXPECT_LE(written, after);
}

TEST_F(RelayLogTest, TwoLaunchesLeaveBothRunsInOrder)
{
    runRelayPrinting("first run");
    runRelayPrinting("second run");

    std::string log = readFile(Relay::logPath());
    std::string withoutStamps = std::regex_replace(log, separatorPattern, "--- separator\n");
    EXPECT_EQ(withoutStamps,
        "--- separator\nout: first run\nerr: first run\n"
        "--- separator\nout: second run\nerr: second run\n");
}

TEST_F(RelayLogTest, ALineWrittenToTheLogStaysBetweenTheRelaysOwnLines)
{
    FakeRelayRoot root(json { { "print", "before" }, { "on_sigterm", "handle" }, { "print_on_term", "after" } });
    auto relay = Relay::create(freePort(), root.webRoot(), {});
    EXPECT_FALSE(relay->writeToLog("--- nothing launched yet")) << "no log of a run to write into";
    auto error = relay->launch();
    ASSERT_FALSE(error) << error->description;
    ASSERT_TRUE(runMainContextUntil([] { return readFile(Relay::logPath()).find("err: before\n") != std::string::npos; },
        std::chrono::seconds(20)));

    EXPECT_TRUE(relay->writeToLog("--- a note from the application"));
    // The relay writes on from where its descriptor stands: after the note, not over it.
    relay->stop();

    std::string withoutStamps = std::regex_replace(readFile(Relay::logPath()), separatorPattern, "--- separator\n");
    EXPECT_EQ(withoutStamps, "--- separator\nout: before\nerr: before\n--- a note from the application\nout: after\n");
}

struct SizeCase {
    const char* name;
    std::size_t size;
    bool emptied;
};
void PrintTo(const SizeCase& c, std::ostream* stream) { *stream << c.name; }

class RelayLogSizeTest : public RelayLogTest, public ::testing::WithParamInterface<SizeCase> { };

TEST_P(RelayLogSizeTest, OnlyALogAboveOneMillionBytesIsEmptied)
{
    const std::string old(GetParam().size, 'x');
    writeFile(Relay::logPath(), old);
    runRelayPrinting("after");

    std::string log = readFile(Relay::logPath());
    const std::string kept = GetParam().emptied ? "" : old;
    ASSERT_GE(log.size(), kept.size());
    EXPECT_TRUE(log.compare(0, kept.size(), kept) == 0);
    std::string rest = log.substr(kept.size());
    std::smatch match;
    ASSERT_TRUE(std::regex_search(rest, match, separatorPattern));
    EXPECT_EQ(match.position(0), 0);
    EXPECT_EQ(rest.substr(match.length(0)), "out: after\nerr: after\n");
}

INSTANTIATE_TEST_SUITE_P(Sizes, RelayLogSizeTest,
    ::testing::Values(SizeCase { "exactlyOneMillion", 1'000'000, false }, SizeCase { "oneMillionAndOne", 1'000'001, true }),
    [](const auto& info) { return std::string(info.param.name); });

struct TailCase {
    const char* name;
    std::optional<std::string> contents; // none: no file at all
    std::size_t count;
    std::string expected;
};
void PrintTo(const TailCase& c, std::ostream* stream) { *stream << c.name; }

class RelayLogTailTest : public RelayLogTest, public ::testing::WithParamInterface<TailCase> { };

TEST_P(RelayLogTailTest, LastNonEmptyLines)
{
    if (GetParam().contents)
        writeFile(Relay::logPath(), *GetParam().contents);
    EXPECT_EQ(Relay::logTail(GetParam().count), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Tails, RelayLogTailTest,
    ::testing::Values(TailCase { "threeLinesAmongBlankOnes", "one\n\n\ntwo\n\nthree\n", 6, "one\ntwo\nthree" },
        TailCase { "fewerThanThere", "a\nb\n\nc\nd\ne\nf\ng\nh", 6, "c\nd\ne\nf\ng\nh" },
        TailCase { "zeroLines", "one\ntwo\n", 0, "" },
        TailCase { "missingFile", std::nullopt, 6, "" },
        TailCase { "emptyFile", "", 6, "" },
        TailCase { "onlyBlankLines", "\n\n\n", 6, "" },
        TailCase { "notUtf8", "fine\n\xff\xfe broken\n", 6, "" },
        TailCase { "utf8Kept", "Temperatur 215 \xc2\xb0" "C\n", 6, "Temperatur 215 \xc2\xb0" "C" },
        // A NUL (a crash mid-write, a full disk) is text like any other character; it shows as
        // a replacement character, so that nothing after it is lost where the text is shown.
        TailCase { "nulBytes", std::string("before\nzero \0 byte\n\0\0\nafter\n", 28), 6,
            "before\nzero \xef\xbf\xbd byte\n\xef\xbf\xbd\xef\xbf\xbd\nafter" }),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RelayLogTest, TheTailOfAHugeLogComesFromItsEnd)
{
    // A relay that ran for weeks leaves a log of many hundred megabytes (here a sparse file that
    // costs no disk, led by NUL bytes). Only its end is read; the line that reading starts in
    // the middle of is not shown half.
    std::filesystem::create_directories(Relay::logPath().parent_path());
    {
        std::ofstream log(Relay::logPath(), std::ios::binary);
        log << "first line\n";
    }
    std::filesystem::resize_file(Relay::logPath(), 1'500'000'000);
    {
        std::ofstream log(Relay::logPath(), std::ios::binary | std::ios::app);
        log << "\xc3\xa9nd 1\n" << std::string(70'000, 'y') << "\nend 2\nend 3\n";
    }
    EXPECT_EQ(Relay::logTail(6), std::string(70'000, 'y') + "\nend 2\nend 3");
    EXPECT_EQ(Relay::logTail(2), "end 2\nend 3");
}

TEST_F(RelayLogTest, UnreadableLogGivesAnEmptyTail)
{
    // A folder where the file should be cannot be read as text, not even by root.
    std::filesystem::create_directories(Relay::logPath());
    EXPECT_EQ(Relay::logTail(6), "");
}

} // namespace
