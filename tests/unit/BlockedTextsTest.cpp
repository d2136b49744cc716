/*
 * Pins the wording of the blocked states a user can be shown, together with the flag that offers
 * attaching to a relay already running. Each text is built by a BlockedTexts function from sample
 * values and compared in full with a literal, so a change of wording there has to be repeated
 * here.
 */
#include "shell/BlockedTexts.h"

#include <gtest/gtest.h>

using namespace quillmar;

TEST(BlockedTexts, EveryStateWordForWord)
{
    // The long tail of the first case, kept apart because the port number precedes it directly; it
    // therefore begins with a comma.
    const std::string t1 = ", started outside this app: by Quillmar.command, or left running by an earlier Quillmar. Only one relay "
                           "can own the printer's USB link.\n\nStop that relay and click Try Again: if it runs in a Terminal "
                           "window, close the window; if no window shows it, quit python3 (quill_relay.py) in Activity Monitor. "
                           "Stopping it turns the hotend and fan off and releases the motors. Or use that relay here; it keeps "
                           "running when this app quits.";
    // Checks the expected text itself: a slip while editing the joined literals stops the test
    // before any comparison.
    ASSERT_EQ(t1.size(), 426u);

    struct Case {
        Blocked actual;
        Blocked expected;
    };
    // Only the first case may attach, since only there is the other listener a Quillmar relay. The
    // noAnswer rows cover the default limit of 15 seconds, the singular "1 second" and the plural
    // "3 seconds".
    const Case cases[] = {
        { BlockedTexts::alreadyRunning("2.1.0", 48852),
            { "Quillmar is already running outside this app", "A Quillmar relay (2.1.0) is already on port 48852" + t1, true } },
        { BlockedTexts::portInUse(8080, "Could not connect: Connection reset by peer"),
            { "Port 8080 is in use",
                "Another program is listening on 127.0.0.1:8080, the port Quillmar's relay needs (Could not connect: "
                "Connection reset by peer). Quit that program and click Try Again.",
                false } },
        { BlockedTexts::incomplete(), { "Quillmar is incomplete", "The app bundle has no Resources folder.", false } },
        { BlockedTexts::cannotStart("Permission denied"),
            { "Quillmar could not start its relay", "Permission denied\n\nThe relay runs with /usr/bin/python3.", false } },
        { BlockedTexts::noAnswer(48852, "Its log: /h/Library/Logs/Quillmar/relay.log"),
            { "Quillmar's relay did not answer",
                "It started but did not answer on port 48852 within 15 seconds.\n\nIts log: /h/Library/Logs/Quillmar/relay.log", false } },
        // A shorter time limit (tests give one) is the one named.
        { BlockedTexts::noAnswer(48852, "Its log: /x", std::chrono::seconds(1)),
            { "Quillmar's relay did not answer", "It started but did not answer on port 48852 within 1 second.\n\nIts log: /x", false } },
        { BlockedTexts::noAnswer(48852, "Its log: /x", std::chrono::seconds(3)),
            { "Quillmar's relay did not answer", "It started but did not answer on port 48852 within 3 seconds.\n\nIts log: /x", false } },
        { BlockedTexts::relayStopped(-1, "Its log: /x"),
            { "Quillmar's relay stopped",
                "The relay that talks to the printer exited (status -1). A print it was sending has stopped.\n\nIts log: /x", false } },
    };
    // EXPECT lets the remaining rows run after a mismatch. The flag's check prints the title
    // because true against false would not tell which row failed.
    for (const auto& c : cases) {
        EXPECT_EQ(c.actual.title, c.expected.title);
        EXPECT_EQ(c.actual.detail, c.expected.detail);
        EXPECT_EQ(c.actual.canAttach, c.expected.canAttach) << c.expected.title;
    }
}

TEST(BlockedTexts, LogSummaryQuotesTheTailOrNamesTheLog)
{
    // An empty tail switches from quoting the log to naming its path.
    EXPECT_EQ(BlockedTexts::logSummary("/h/relay.log", "a\nb"), "Last lines of /h/relay.log:\na\nb");
    EXPECT_EQ(BlockedTexts::logSummary("/h/relay.log", ""), "Its log: /h/relay.log");
}
