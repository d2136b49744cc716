/*
 * Loads the help topics from a JSON file and ranks them against a typed query. The constructor
 * builds lists and word indexes that run in parallel: a topic has the same place in all of them,
 * and no method changes them afterwards. A search lower-cases and splits the query, uses the
 * indexes to mark the fields each word occurs in, scores every topic from those marks, keeps the
 * best topic per title and cuts off the weak tail. score() uses the same scoring without the
 * indexes, reading the topic's fields directly.
 */
#include "help/HelpSearch.h"

#include "help/SearchText.h"
#include "platform/system/Resources.h"

#include <algorithm>
#include <iostream>
#include <unordered_map>

#include <glib.h>
#include <nlohmann/json.hpp>

namespace quillmar {

namespace {

constexpr const char* helpFile = "web/src/help.json";

} // namespace

namespace {

// Where a query word occurs in a topic.
constexpr std::uint8_t inTitle = 1;
constexpr std::uint8_t inKeywords = 2;
constexpr std::uint8_t inText = 4;

} // namespace

struct HelpSearch::QueryWord {
    explicit QueryWord(const std::string& text)
        : word(text)
        , afterSpace(" " + text)
    {
    }

    SubstringFinder word;
    SubstringFinder afterSpace; // the word at a word start inside a string
    // Per topic, where the word occurs (found through the word indexes); empty when each
    // topic is to be read instead.
    std::vector<std::uint8_t> marks;

    std::size_t size() const { return word.part().size(); }
    // A word start is the beginning of the text or the place after an ordinary space. After a
    // hyphen, a quote or a line break the word counts as sitting inside another one and earns the
    // lower score.
    bool atWordStart(std::string_view text) const { return text.starts_with(word.part()) || afterSpace.foundIn(text); }

    // Gives the field bits for one topic, from the marks when they were filled and otherwise by
    // searching its three fields. `place` matters only with marks.
    std::uint8_t where(const Folded& topic, std::size_t place) const
    {
        if (!marks.empty())
            return marks[place];
        return (word.foundIn(topic.title) ? inTitle : 0) | (word.foundIn(topic.keywords) ? inKeywords : 0)
            | (word.foundIn(topic.text) ? inText : 0);
    }
};

const HelpSearch& HelpSearch::shared()
{
    // Built once, also when two threads ask first at the same time; never destroyed, as
    // searches may still run on other threads while the process ends.
    static const HelpSearch* instance = new HelpSearch(loadTopics(resourcesFolder(), std::cerr));
    return *instance;
}

HelpSearch::HelpSearch(std::vector<HelpTopic> topics)
    : m_topics(std::move(topics))
{
    m_folded.reserve(m_topics.size());
    std::unordered_map<std::string, std::size_t> firstWithTitle;
    for (const auto& topic : m_topics) {
        m_folded.push_back(fold(topic));
        // try_emplace leaves an existing entry alone, so a later topic gets the place of the first
        // one with its title key: titles "Fonts", "Colours", "FONTS" give 0, 1, 0.
        m_firstWithTitle.push_back(firstWithTitle.try_emplace(m_folded.back().titleKey, m_folded.size() - 1).first->second);
        // Each index numbers its texts by the order of add() calls. Every topic must therefore be
        // added exactly once to each, even with an empty field, or the marks would belong to the
        // wrong topics.
        m_titleWords.add(m_folded.back().title);
        m_keywordWords.add(m_folded.back().keywords);
        m_textWords.add(m_folded.back().text);
    }
}

std::vector<HelpTopic> HelpSearch::loadTopics(const std::optional<std::filesystem::path>& resources, std::ostream& errors)
{
    // An installation without a help file simply has no help; one that cannot be read or
    // decoded is worth a line.
    if (!resources)
        return {};
    auto file = *resources / helpFile;
    std::error_code missing;
    // With an error code exists() does not throw; a check that fails counts as a missing file and
    // stays silent.
    if (!std::filesystem::exists(file, missing))
        return {};
    gchar* contents = nullptr;
    gsize length = 0;
    GError* readError = nullptr;
    if (!g_file_get_contents(file.c_str(), &contents, &length, &readError)) {
        errors << "Quillmar: no help topics: " << readError->message << "\n";
        g_error_free(readError);
        return {};
    }
    // The copy takes the length from GLib, so a zero byte in the file does not cut it short.
    std::string text(contents, length);
    g_free(contents);
    std::string error;
    auto topics = parseTopics(text, error);
    if (!topics) {
        errors << "Quillmar: no help topics: " << file.string() << ": " << error << "\n";
        return {};
    }
    return std::move(*topics);
}

std::optional<std::vector<HelpTopic>> HelpSearch::parseTopics(std::string_view json, std::string& error)
{
    // With exceptions off, malformed input comes back as a discarded value instead of a throw.
    auto rows = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
    if (rows.is_discarded()) {
        error = "not valid JSON";
        return std::nullopt;
    }
    if (!rows.is_array()) {
        error = "not a list of topics";
        return std::nullopt;
    }
    std::vector<HelpTopic> topics;
    topics.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& row = rows[i];
        // Counted from 1 for the reader of the message: the first row is "topic 1".
        auto where = "topic " + std::to_string(i + 1);
        if (!row.is_object()) {
            error = where + " is not an object";
            return std::nullopt;
        }
        HelpTopic topic;
        // Pairs each JSON key with the member it fills, so all three get the same check. A key
        // that is absent or not a string rejects the whole file; an empty string is accepted.
        const std::pair<const char*, std::string*> fields[] = { { "title", &topic.title }, { "text", &topic.text }, { "keywords", &topic.keywords } };
        for (auto [key, field] : fields) {
            auto value = row.find(key);
            if (value == row.end() || !value->is_string()) {
                error = where + " has no text \"" + key + "\"";
                return std::nullopt;
            }
            *field = value->get<std::string>();
        }
        topics.push_back(std::move(topic));
    }
    return topics;
}

HelpSearch::Folded HelpSearch::fold(const HelpTopic& topic)
{
    // The order must follow Folded's members: title, keywords, text, title key. HelpTopic has text
    // before keywords, and as all are strings a swap would still compile.
    return { lowercased(topic.title), lowercased(topic.keywords), lowercased(topic.text), caseFolded(topic.title) };
}

std::optional<int> HelpSearch::score(const HelpTopic& topic, const std::vector<std::string>& words, const std::string& phrase)
{
    std::vector<QueryWord> queryWords;
    queryWords.reserve(words.size());
    for (const auto& word : words)
        queryWords.emplace_back(word);
    // These words carry no marks, so the topic is read directly and the place 0 is not used.
    return scoreFolded(fold(topic), 0, queryWords, QueryWord(phrase));
}

// Adds up points per word, then bonuses for the whole phrase. For "export pdf" and the title
// "export pdf files", with neither word in keywords or text, both words start a word in the title
// (150 + 150) and the title starts with the phrase (250), which makes 550.
std::optional<int> HelpSearch::scoreFolded(const Folded& topic, std::size_t place, const std::vector<QueryWord>& words, const QueryWord& phrase)
{
    int score = 0;
    // The phrase holds every word, so it can only be where every word is.
    std::uint8_t everyWord = inTitle | inKeywords | inText;
    for (const auto& word : words) {
        std::uint8_t where = word.where(topic, place);
        everyWord &= where;
        // Only the best field counts for a word: one found in both title and text earns the title
        // points alone. A word found in no field rules the topic out.
        if (where & inTitle)
            score += word.atWordStart(topic.title) ? 150 : 100;
        else if (where & inKeywords)
            score += word.atWordStart(topic.keywords) ? 50 : 35;
        else if (where & inText)
            score += 8;
        else
            return std::nullopt;
    }

    const std::string& whole = phrase.word.part();
    if (everyWord & inTitle) {
        if (topic.title == whole)
            score += 600;
        else if (topic.title.starts_with(whole))
            score += 250;
        else if (phrase.word.foundIn(topic.title))
            score += 150;
    }

    // With a single word the phrase is that word, already counted above, so keywords and text give
    // a phrase bonus only from two words on.
    if (words.size() >= 2) {
        if ((everyWord & inKeywords) && phrase.word.foundIn(topic.keywords))
            score += 30;
        if ((everyWord & inText) && phrase.word.foundIn(topic.text))
            score += 5;
    }
    return score;
}

std::vector<HelpTopic> HelpSearch::search(std::string_view query, std::size_t limit) const
{
    // The topics were lower-cased by the same function; the byte-wise comparisons rely on both
    // sides matching.
    auto words = splitWords(lowercased(query));
    if (words.empty())
        return {};
    std::string phrase;
    std::vector<QueryWord> queryWords;
    queryWords.reserve(words.size());
    for (const auto& word : words) {
        if (!phrase.empty())
            phrase += ' ';
        phrase += word;
        queryWords.emplace_back(word);
    }
    // The indexes find valid UTF-8 only where the topics' bytes are valid too; a word that is
    // not reads every topic.
    for (auto& word : queryWords) {
        if (!g_utf8_validate(word.word.part().data(), static_cast<gssize>(word.size()), nullptr))
            continue;
        // One zeroed entry per topic. Once the list is filled, where() trusts it, so all three
        // indexes have to be marked before scoring.
        word.marks.assign(m_folded.size(), 0);
        m_titleWords.mark(word.word, word.marks, inTitle);
        m_keywordWords.mark(word.word, word.marks, inKeywords);
        m_textWords.mark(word.word, word.marks, inText);
    }
    // The phrase contains spaces and so cannot be looked up in the word indexes; it is searched
    // for in the fields themselves.
    const QueryWord phraseWord(phrase);

    struct Candidate {
        int score;
        std::size_t position;
    };
    // One candidate per title, letter case aside, found through the title's first topic.
    constexpr std::size_t none = static_cast<std::size_t>(-1);
    std::vector<Candidate> candidates;
    std::vector<std::size_t> candidateOfTitle(m_folded.size(), none);
    for (std::size_t i = 0; i < m_folded.size(); ++i) {
        auto score = scoreFolded(m_folded[i], i, queryWords, phraseWord);
        if (!score)
            continue;
        // Refers into candidateOfTitle, which keeps its size, so it stays valid when `candidates`
        // grows. Only a strictly higher score replaces the kept topic, so on a tie the earlier one
        // stays.
        std::size_t& kept = candidateOfTitle[m_firstWithTitle[i]];
        if (kept == none) {
            kept = candidates.size();
            candidates.push_back({ *score, i });
        } else if (candidates[kept].score < *score) {
            candidates[kept] = { *score, i };
        }
    }

    // The position settles equal scores, which puts them in file order although std::sort is not
    // stable.
    std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        return a.score != b.score ? a.score > b.score : a.position < b.position;
    });

    std::vector<HelpTopic> results;
    if (candidates.empty())
        return results;
    int top = candidates.front().score;
    // From a best score of 100 up, topics below a quarter of it are dropped: 550 gives a cut-off
    // of 137, so a topic with 100 goes. A weaker best score keeps all matches.
    int cutOff = top < 100 ? 0 : top / 4;
    for (const auto& candidate : candidates) {
        // The list is sorted, so everything after the first score below the cut-off is below it
        // too.
        if (results.size() >= limit || candidate.score < cutOff)
            break;
        results.push_back(m_topics[candidate.position]);
    }
    return results;
}

} // namespace quillmar
