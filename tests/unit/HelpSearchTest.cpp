/*
 * Checks how help topics are loaded from JSON, lower-cased, scored and ranked. The tests go from
 * parts to whole: exact points for one topic, ranked lists from small hand-made topic sets,
 * loading from temporary folders, and then the bundled help through the shared instance, also from
 * several threads. The last test compares the search with a plain reading of every topic over
 * generated text. Both the exact-score and the comparison tests go through scoreFor, so a change
 * in how queries are normalised has to be made there too.
 */
#include "help/HelpSearch.h"

#include "help/SearchText.h"
#include "support/TestEnvironment.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

using namespace quillmar;

namespace {

// Takes the keywords before the text, while HelpTopic itself is filled as title, text, keywords.
// topic("Fans", "cooling", "bed fan") therefore has "cooling" as its keywords.
HelpTopic topic(std::string title, std::string keywords = "", std::string text = "")
{
    return HelpTopic { std::move(title), std::move(text), std::move(keywords) };
}

// Keeps the order of the topics, so comparing two title lists checks the ranking as well as the
// matches.
std::vector<std::string> titles(const std::vector<HelpTopic>& topics)
{
    std::vector<std::string> result;
    for (const auto& topic : topics)
        result.push_back(topic.title);
    return result;
}

// Counts line ends, so a message without a final line break counts as 0 and a result of 1 means
// one finished line.
long lineCount(const std::string& text)
{
    return std::count(text.begin(), text.end(), '\n');
}

// Prepares a query for HelpSearch::score: lower-cased, split into words, and joined again with
// single blanks as the phrase. "Bed \t LEVEL" gives the words "bed" and "level" and the phrase
// "bed level". The topic is handed over as written, so score must ignore its letter case itself.
std::optional<int> scoreFor(const HelpTopic& topic, const std::string& query)
{
    auto words = splitWords(lowercased(query));
    std::string phrase;
    for (const auto& word : words)
        phrase += (phrase.empty() ? "" : " ") + word;
    return HelpSearch::score(topic, words, phrase);
}

// The sums list the points of each word first and then the phrase bonuses. A word earns 150 at a
// word start in the title or 100 inside one, 50 or 35 likewise in the keywords, and 8 in the text,
// counting its best place only. A phrase earns 600 as the whole title, 250 at its start and 150
// inside it. With several words, 30 for the keywords and 5 for the text are added.
TEST(HelpSearch, Scores)
{
    struct Case {
        const char* what;
        HelpTopic topic;
        std::string query;
        // No value means that some word was found nowhere, which rules the topic out however well
        // the other words match.
        std::optional<int> score;
    };
    // Query words may be beginnings of topic words: "bed level" on "Bed leveling" gives 150 for
    // each word and 250 because the title starts with the phrase, 550 in all.
    const Case cases[] = {
        { "a title query", topic("Homing"), "homing", 150 + 600 },
        { "two title words and the title's start", topic("Bed leveling"), "bed level", 150 + 150 + 250 },
        { "inside a title word, then the phrase inside the title", topic("Autolevel"), "level", 100 + 150 },
        { "keywords at a word start, no phrase bonus for one word", topic("Fans", "part cooling", "cooling"), "cooling", 50 },
        { "keywords inside a word", topic("Fans", "precooling"), "cooling", 35 },
        { "text only", topic("Fans", "", "the cooling fan"), "cooling", 8 },
        { "a title match wins over the keywords", topic("Cooling", "cooling"), "cooling", 150 + 600 },
        { "two words: the phrase in keywords and text", topic("Fans", "part cooling", "the part cooling fan"), "part cooling", 50 + 50 + 30 + 5 },
        { "two words: the phrase in the text only", topic("Fans", "cooling part", "a part cooling fan"), "part cooling", 50 + 50 + 5 },
        { "one word found nowhere", topic("Bed leveling", "mesh", "probe"), "bed xyz", std::nullopt },
        { "letter case of the topic", topic("BED LEVELING", "", ""), "Bed Level", 550 },
        { "a space is what makes a word start", topic("Bed-leveling"), "leveling", 100 + 150 },
    };
    for (const auto& c : cases)
        EXPECT_EQ(scoreFor(c.topic, c.query), c.score) << c.what;
}

// Covers what happens between the scores and the returned list: the cut-off, merging of equal
// titles, order and limit.
TEST(HelpSearch, Searches)
{
    struct Case {
        const char* what;
        std::vector<HelpTopic> topics;
        std::string query;
        std::size_t limit;
        // Titles in the order the search must return them, spelled as in the topic and not
        // lower-cased.
        std::vector<std::string> found;
    };
    // For "bed" the first two topics score 150 + 250 = 400 each and stay in file order. "Fans" has
    // the word only in its text, so its 8 points fall below the cut-off of 100.
    const std::vector<HelpTopic> bed = { topic("Bed levelling", "mesh probe"), topic("Bed adhesion", "glue"), topic("Fans", "cooling", "bed fan") };
    // Among the titles differing in case, the second "FAN SPEED" wins by its keywords: both titles
    // earn the same points, but the phrase in the keywords adds 30. In the file order case the two
    // titles starting with "fan" get 400, and "Part cooling fan" gets 150 + 150 = 300.
    const Case cases[] = {
        { "empty query", bed, "", 10, {} },
        { "only white space and line breaks", bed, " \t\n\r\u00a0\u2028 ", 10, {} },
        { "letter case makes no difference", bed, "BED Levelling", 10, { "Bed levelling" } },
        { "any Unicode white space separates words", bed, "bed\u00a0levelling\u2029", 10, { "Bed levelling" } },
        { "a word found nowhere drops the topic", bed, "bed glue xyz", 10, {} },
        { "every word must be found in the same topic", bed, "mesh glue", 10, {} },
        // Top 600 ("the" 150, "flow" 150, "rate" 150, phrase in title 150): the cut-off is 150.
        { "the cut-off at a quarter of the top",
            { topic("Keywords only", "rate flow the"), topic("Calibrate the flow rate"), topic("Just below", "rate flow xthe") },
            "the flow rate", 10, { "Calibrate the flow rate", "Keywords only" } },
        // Top 85: no cut-off, the 16 of the text-only topic stays.
        { "a top below 100 keeps every topic",
            { topic("Alpha", "", "fan ... noise"), topic("Beta", "fan xnoise") },
            "fan noise", 10, { "Beta", "Alpha" } },
        // Top 100: the cut-off of 25 drops the same 16.
        { "a top of 100 cuts",
            { topic("Alpha", "", "fan ... noise"), topic("Beta", "noise fan") },
            "fan noise", 10, { "Beta" } },
        { "titles differing in case: equal scores keep the earlier",
            { topic("Fan speed"), topic("FAN SPEED") }, "fan speed", 10, { "Fan speed" } },
        { "titles differing in case: the higher score wins, its title as written",
            { topic("Fan speed"), topic("FAN SPEED", "fan speed") }, "fan speed", 10, { "FAN SPEED" } },
        { "titles differing in case beyond lower-casing: one of them",
            { topic("Straße", "", "x"), topic("STRASSE", "", "x"), topic("ǅ", "", "x"), topic("ǆ", "", "x") }, "x", 10, { "Straße", "ǅ" } },
        { "equal scores in file order, higher scores first",
            { topic("Part cooling fan"), topic("Fan one"), topic("Fan two") }, "fan", 10, { "Fan one", "Fan two", "Part cooling fan" } },
        { "limit 0", bed, "bed", 0, {} },
        { "limit 1: the best only", bed, "bed", 1, { "Bed levelling" } },
        { "capitals outside ASCII", { topic("Étalonnage"), topic("ΟΔΟΣ") }, "ÉTALONNAGE", 10, { "Étalonnage" } },
        { "a final sigma typed as such", { topic("Étalonnage"), topic("ΟΔΟΣ") }, "οδος", 10, { "ΟΔΟΣ" } },
    };
    for (const auto& c : cases)
        EXPECT_EQ(titles(HelpSearch(c.topics).search(c.query, c.limit)), c.found) << c.what;
}

// The expected text is written out as bytes, because lower-casing may change the length: "İ" takes
// two bytes in UTF-8 and its lower-case form three. Positions in lower-cased text therefore cannot
// be used as positions in the original.
TEST(HelpSearch, FoldsCaseTheSameInEveryLocale)
{
    struct Case {
        std::string text;
        std::string lower;
    };
    // The literal is split after \xff because a hex escape would otherwise take the following
    // letter as another digit. The length of 4 counts the stray byte.
    const Case cases[] = {
        { "Bed LEVELLING", "bed levelling" },
        { "İstanbul", "i\u0307stanbul" }, // the one mapping to two characters
        { "ΟΔΟΣ ΣΑ Σ", "οδος σα σ" }, // sigma is final only at a word's end
        { "ǅ Ǆ ẞ Ω", "ǆ ǆ ß ω" },
        { std::string("ok\xff" "A", 4), std::string("ok\xff" "a", 4) }, // stray bytes stay
    };
    for (const auto& c : cases)
        EXPECT_EQ(lowercased(c.text), c.lower) << c.text;
}

// A single bad row makes the whole load fail, even when good rows stand before it; the caller then
// gets an empty list and one line of error text.
TEST(HelpSearch, LoadsAllOrNothing)
{
    struct Case {
        const char* what;
        std::string json;
        // No value stands for a file that must be refused. An empty list stands for a valid file
        // without rows: both load as no topics, but only the refused one may write to the error
        // stream.
        std::optional<std::vector<HelpTopic>> topics;
    };
    const Case cases[] = {
        { "rows in file order, other keys ignored",
            R"([{"title": "B", "text": "t", "keywords": "k", "extra": 1}, {"keywords": "", "text": "", "title": "A"}])",
            std::vector { HelpTopic { "B", "t", "k" }, HelpTopic { "A", "", "" } } },
        { "no rows", "[]", std::vector<HelpTopic> {} },
        { "a row without keywords", R"([{"title": "A", "text": "t", "keywords": "k"}, {"title": "B", "text": "t"}])", std::nullopt },
        { "keys match with their case", R"([{"Title": "A", "text": "t", "keywords": "k"}])", std::nullopt },
        { "a value that is not a string", R"([{"title": "A", "text": "t", "keywords": ["k"]}])", std::nullopt },
        { "a null value", R"([{"title": "A", "text": null, "keywords": "k"}])", std::nullopt },
        { "a row that is not an object", R"([{"title": "A", "text": "t", "keywords": "k"}, "B"])", std::nullopt },
        { "not a list", R"({"title": "A", "text": "t", "keywords": "k"})", std::nullopt },
        { "not JSON", R"([{"title": "A", "text": "t", "keywords": "k"})", std::nullopt },
        { "not UTF-8", "[{\"title\": \"\xff\", \"text\": \"t\", \"keywords\": \"k\"}]", std::nullopt },
        { "empty", "", std::nullopt },
    };
    for (const auto& c : cases) {
        auto resources = quillmar::testing::makeTemporaryFolder("help");
        // Opening an output file does not create its folders, so they have to exist first.
        std::filesystem::create_directories(resources / "web/src");
        // The unnamed stream is closed at the end of this statement, so the content is on disk
        // before loadTopics reads it. Binary mode keeps the bytes as given, the invalid UTF-8
        // included.
        std::ofstream(resources / "web/src/help.json", std::ios::binary) << c.json;
        std::ostringstream errors;
        auto topics = HelpSearch::loadTopics(resources, errors);
        EXPECT_EQ(topics, c.topics.value_or(std::vector<HelpTopic> {})) << c.what;
        if (c.topics) {
            EXPECT_EQ(errors.str(), "") << c.what;
        } else {
            // One line, naming the file.
            EXPECT_EQ(lineCount(errors.str()), 1) << c.what << ": " << errors.str();
            EXPECT_NE(errors.str().find((resources / "web/src/help.json").string()), std::string::npos) << errors.str();
        }
    }
}

TEST(HelpSearch, WithoutAFileThereIsNoHelpAndNothingToSay)
{
    // Two silent cases: a resources folder that exists but has no help file, and no resources
    // folder at all.
    for (std::optional<std::filesystem::path> resources : { std::optional(quillmar::testing::makeTemporaryFolder("help")), std::optional<std::filesystem::path>() }) {
        std::ostringstream errors;
        EXPECT_TRUE(HelpSearch::loadTopics(resources, errors).empty());
        EXPECT_EQ(errors.str(), "");
    }
    // Something there that cannot be read as a file is worth its line.
    auto resources = quillmar::testing::makeTemporaryFolder("help");
    // Puts a folder where the help file belongs, so the path exists but has no content to read.
    std::filesystem::create_directories(resources / "web/src/help.json");
    std::ostringstream errors;
    EXPECT_TRUE(HelpSearch::loadTopics(resources, errors).empty());
    EXPECT_EQ(lineCount(errors.str()), 1) << errors.str();
}

// The test binary's resources folder is the build tree's, with the bundled help file.
TEST(HelpSearch, TheBundledBedLevellingTopic)
{
    const auto& help = HelpSearch::shared();
    auto found = help.search("bed level", 10);
    ASSERT_FALSE(found.empty());
    EXPECT_EQ(found.front().title, "Bed levelling");
    // The title begins with the query, so the points are 150 + 150 + 250. Renaming the bundled
    // topic would change this number.
    EXPECT_EQ(scoreFor(found.front(), "bed level"), 550);
    // Compares addresses: every call to shared() has to return the same object, not an equal one.
    EXPECT_EQ(&HelpSearch::shared(), &help);
}

// What the Help menu finds in the shipped help topics for the queries people type: the topic
// they mean comes first, whatever the letter case; white space or an unknown word finds nothing.
TEST(HelpSearch, TheShippedTopicsAnswerTheMenuQueries)
{
    const auto& help = HelpSearch::shared();
    // Stops here if the bundled help did not load, as the expectations below would then fail one
    // by one without showing the cause.
    ASSERT_GE(help.topics().size(), 40u);
    // Used as the limit, so that the limit never shortens a result and only matching and the
    // cut-off decide.
    const std::size_t all = help.topics().size();
    struct Case {
        std::string query;
        std::string first;
    };
    const Case cases[] = {
        { "wrap", "Filament wrapped around the nozzle" },
        { "calibrate", "Calibrate extruder steps (E-steps)" },
        { "g-code", "G-code basics" },
        { "bed level", "Bed levelling" },
        { "WARPING", "Warping and lifting corners" },
        { "Bed LEVEL", "Bed levelling" },
    };
    for (const auto& c : cases) {
        auto found = titles(help.search(c.query, all));
        // Must stop the test on an empty result, since the next line reads the first element.
        ASSERT_FALSE(found.empty()) << c.query;
        EXPECT_EQ(found.front(), c.first) << c.query << ": " << ::testing::PrintToString(found);
    }
    EXPECT_GE(help.search("wrap", all).size(), 2u);
    EXPECT_EQ(titles(help.search("   ", all)), std::vector<std::string> {});
    EXPECT_EQ(titles(help.search("zeppelin", all)), std::vector<std::string> {});
}

// The expected lists are made on one thread before the others start. Then 8 threads each run the 6
// queries 50 times on the same object, 2400 searches that must all give those lists.
TEST(HelpSearch, SearchesFromManyThreadsAtOnce)
{
    const auto& help = HelpSearch::shared();
    const std::vector<std::string> queries = { "bed level", "filament", "nozzle clog", "print", "g-code start", "relay log" };
    std::vector<std::vector<std::string>> expected;
    for (const auto& query : queries)
        expected.push_back(titles(help.search(query, 50)));

    // One counter per thread, sized before any thread starts: each thread writes only its own
    // element, so the counters need neither a lock nor atomics.
    std::vector<int> mismatches(8, 0);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < mismatches.size(); ++t) {
        // The index is captured by value because the loop goes on changing it. Everything else is
        // captured by reference and outlives the threads, which are joined below.
        threads.emplace_back([&, t] {
            for (int round = 0; round < 50; ++round) {
                for (std::size_t q = 0; q < queries.size(); ++q)
                    mismatches[t] += titles(help.search(queries[q], 50)) != expected[q];
            }
        });
    }
    // Joining comes before the counters are read, and a std::thread destroyed while still joinable
    // would end the program.
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(mismatches, std::vector<int>(mismatches.size(), 0));
    // Without this, a missing help file would pass the test: every search would be empty and equal
    // to an empty expectation.
    EXPECT_FALSE(expected[0].empty());
}

// The search finds topics through word indexes; scoring each topic by reading it must give the
// same list. Texts mix white space of several kinds, bytes that are not UTF-8, letters that
// change length when lower-cased, and punctuation inside words.
TEST(HelpSearch, FindsWhatReadingEveryTopicFinds)
{
    // The blank is listed four times so that it is drawn more often and the texts fall into
    // several words. Some pieces are incomplete UTF-8 sequences, which may end up directly before
    // any other piece.
    const std::vector<std::string> pieces = { "bed", "Level", "levelling", "a", "é", "É", "İ", "ΟΣ", "x-y",
        " ", " ", " ", " ", "\u00a0", "\u2028", "\xc2\x85", "\t", "\xff", "\xc3", "\xe2\x80", "g\xcc\x87" };
    // A fixed start value makes the generated topics and queries repeat, so a failure can be
    // reproduced.
    std::uint64_t state = 7;
    // Gives a number from 0 to bound - 1; bound must not be 0. The multiplication wraps at 64 bits
    // by design, and the upper bits are used because the low bits of such a generator repeat
    // quickly.
    auto next = [&](std::size_t bound) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<std::size_t>(state >> 33) % bound;
    };
    // Joins 1 to `most` pieces. The result is never empty, which the query step below relies on
    // when it draws a position within a field.
    auto text = [&](std::size_t most) {
        std::string out;
        for (std::size_t n = 1 + next(most); n > 0; --n)
            out += pieces[next(pieces.size())];
        return out;
    };
    auto searchesAsReading = [&](const std::vector<HelpTopic>& topics) {
        HelpSearch help(topics);
        for (int round = 0; round < 300; ++round) {
            // Often a piece of some topic, so that queries of several words occur as phrases.
            std::string query = text(3);
            if (next(2) == 0) {
                // Takes 1 to 12 bytes from a random place in the keywords or the text, fewer at
                // the field's end. The cut counts bytes, so it may split a character and give a
                // query that is not valid UTF-8.
                const HelpTopic& source = topics[next(topics.size())];
                const std::string& field = next(2) ? source.keywords : source.text;
                std::size_t from = next(field.size());
                query = field.substr(from, 1 + next(12));
            }
            SCOPED_TRACE(::testing::PrintToString(query));
            // What the search must give: every topic scored by reading it, one per lower-cased
            // title (the best, the first of equals), best first, down to a quarter of a top of 100.
            std::vector<std::pair<int, std::size_t>> scored;
            // Maps a lower-cased title to its place in `scored`, not to its index in `topics`.
            std::map<std::string, std::size_t> byTitle;
            for (std::size_t i = 0; i < topics.size(); ++i) {
                auto score = scoreFor(topics[i], query);
                if (!score)
                    continue;
                // The size passed in is the place the new entry is about to take. For a title
                // already seen, try_emplace leaves the old place untouched.
                auto [kept, isNew] = byTitle.try_emplace(lowercased(topics[i].title), scored.size());
                if (isNew)
                    scored.emplace_back(*score, i);
                else if (scored[kept->second].first < *score)
                    scored[kept->second] = { *score, i };
            }
            // Ties are settled by topic index, not by place in `scored`. If topic 5 has replaced
            // topic 0 in the first place and topic 2 has the same score in the second, topic 2
            // must still come first.
            std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) {
                return a.first != b.first ? a.first > b.first : a.second < b.second;
            });
            std::vector<std::string> expected;
            for (const auto& [score, i] : scored) {
                if (splitWords(query).empty())
                    break; // white space alone finds nothing
                // The division drops the remainder: with a top of 550 the cut-off is 137, so 137
                // stays and 136 goes. As the list is sorted, everything after the first score
                // below it can be skipped.
                if (scored.front().first >= 100 && score < scored.front().first / 4)
                    break;
                expected.push_back(topics[i].title);
            }
            EXPECT_EQ(titles(help.search(query, topics.size())), expected);
        }
    };

    std::vector<HelpTopic> topics;
    for (int i = 0; i < 300; ++i)
        topics.push_back(topic(text(4), text(6), text(20)));
    // Titles of one to four pieces can coincide, so this run also covers the merging of equal
    // titles.
    searchesAsReading(topics);
    // Titles no query can match: all scores stay below 100, so the whole order shows the
    // points from keywords and text, phrase bonuses included.
    for (int i = 0; i < 300; ++i)
        topics[i].title = "#" + std::to_string(i);
    searchesAsReading(topics);
}

} // namespace

