// The help topics file and the ranked search over it. Input: a query line, then the text of
// web/src/help.json.

#include "fuzz/FuzzCheck.h"
#include "help/HelpSearch.h"
#include "help/SearchText.h"

#include <limits>
#include <set>
#include <sstream>

#include <glib.h>

using namespace quillmar;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size)
{
    auto [query, file] = fuzz::firstLineAndRest(data, size);
    std::string error;
    // A refused file is a normal outcome, not a broken property: the run ends there because there
    // are no topics to search.
    auto topics = HelpSearch::parseTopics(file, error);
    if (!topics) {
        FUZZ_CHECK(!error.empty(), "a refused file must say why");
        return 0;
    }
    HelpSearch search(*topics);
    FUZZ_CHECK(search.topics() == *topics);

    // Rebuilds the two forms of the query that score takes: the words "bed" and "level" give the
    // phrase "bed level", with no space at either end.
    auto words = splitWords(lowercased(query));
    std::string phrase;
    for (const auto& word : words)
        phrase += (phrase.empty() ? "" : " ") + word;

    // The unlimited result also serves as the reference for the limited search below.
    auto all = search.search(query, std::numeric_limits<std::size_t>::max());
    if (words.empty())
        FUZZ_CHECK(all.empty(), "an empty query finds nothing");

    // Equal scores may follow each other; only a rise is refused. Titles are compared case-folded,
    // so "Bed" and "BED" count as one.
    std::optional<int> previous;
    std::set<std::string> titles;
    for (const auto& topic : all) {
        auto score = HelpSearch::score(topic, words, phrase);
        FUZZ_CHECK(score.has_value(), "a result must match every word of the query");
        FUZZ_CHECK(!previous || *score <= *previous, "scores rise down the list: %d after %d", *score, *previous);
        previous = score;
        FUZZ_CHECK(titles.insert(caseFolded(topic.title)).second, "the title \"%s\" is listed twice", topic.title.c_str());
    }

    // A limit keeps the best ones, in the same order.
    std::size_t limit = size % 7;
    // The limit runs from 0 to 6: 10 input bytes give 3, and 7 give 0, which must return nothing.
    auto best = search.search(query, limit);
    FUZZ_CHECK(best.size() == std::min(limit, all.size()));
    for (std::size_t i = 0; i < best.size(); ++i)
        FUZZ_CHECK(best[i] == all[i], "result %zu differs under a limit", i);
    return 0;
}
