#pragma once

// The help topics of the web interface (web/src/help.json) and the ranked search over them
// that the Help menu offers. The topics are read once and never change, so a search may run
// on any thread, also alongside others.

#include "help/HelpTopic.h"
#include "help/WordIndex.h"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace quillmar {

class HelpSearch {
public:
    // The process's one instance, loaded from the resources folder on first use.
    static const HelpSearch& shared();

    explicit HelpSearch(std::vector<HelpTopic> topics);

    // The topics of help.json under the resources folder, all or nothing. A missing folder or
    // file gives none; an unreadable or malformed file gives none and one line on `errors`
    // naming the file and the reason.
    static std::vector<HelpTopic> loadTopics(const std::optional<std::filesystem::path>& resources, std::ostream& errors);
    // The same for the text of a help file; `error` receives the reason when it gives none.
    static std::optional<std::vector<HelpTopic>> parseTopics(std::string_view json, std::string& error);

    // In file order.
    const std::vector<HelpTopic>& topics() const { return m_topics; }

    // The best topics for the query, at most `limit` of them, best first.
    std::vector<HelpTopic> search(std::string_view query, std::size_t limit) const;

    // The topic's score for a query's lower-cased words and their phrase (the words joined
    // with single spaces), or nothing when some word is found nowhere in the topic.
    static std::optional<int> score(const HelpTopic& topic, const std::vector<std::string>& words, const std::string& phrase);

private:
    // A topic's title, keywords and text in lower case, made once at load, and the title's
    // case folding, which tells titles apart.
    struct Folded {
        std::string title;
        std::string keywords;
        std::string text;
        std::string titleKey;
    };
    struct QueryWord;

    static Folded fold(const HelpTopic& topic);
    // `place`: the topic's place in the lists, for the words' marks.
    static std::optional<int> scoreFolded(const Folded& topic, std::size_t place, const std::vector<QueryWord>& words, const QueryWord& phrase);

    std::vector<HelpTopic> m_topics;
    std::vector<Folded> m_folded;
    // Per topic, the first topic with the same lower-cased title: one result per title.
    std::vector<std::size_t> m_firstWithTitle;
    // The folded titles, keywords and texts by word, to find the topics a query word occurs in
    // without reading every topic.
    WordIndex m_titleWords;
    WordIndex m_keywordWords;
    WordIndex m_textWords;
};

} // namespace quillmar
