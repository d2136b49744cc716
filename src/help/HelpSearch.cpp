#include "help/HelpSearch.h"

#include "help/SearchText.h"
#include "platform/Resources.h"

#include <algorithm>
#include <cstring>
#include <iostream>
#include <unordered_map>

#include <glib.h>
#include <nlohmann/json.hpp>

namespace quillmar {

namespace {

constexpr const char* helpFile = "web/src/help.json";

} // namespace

namespace {

// glibc's memmem is several times faster than std::string_view::find on help-sized texts.
bool contains(std::string_view text, std::string_view part)
{
    return part.empty() || memmem(text.data(), text.size(), part.data(), part.size()) != nullptr;
}

} // namespace

struct HelpSearch::QueryWord {
    std::string word;
    std::string afterSpace; // " " + word: the word at a word start inside a string

    bool atWordStart(std::string_view text) const { return text.starts_with(word) || contains(text, afterSpace); }
    bool foundIn(std::string_view text) const { return contains(text, word); }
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
    for (const auto& topic : m_topics)
        m_folded.push_back(fold(topic));
}

std::vector<HelpTopic> HelpSearch::loadTopics(const std::optional<std::filesystem::path>& resources, std::ostream& errors)
{
    // An installation without a help file simply has no help; one that cannot be read or
    // decoded is worth a line.
    if (!resources)
        return {};
    auto file = *resources / helpFile;
    std::error_code missing;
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
        auto where = "topic " + std::to_string(i + 1);
        if (!row.is_object()) {
            error = where + " is not an object";
            return std::nullopt;
        }
        HelpTopic topic;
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
    return { lowercased(topic.title), lowercased(topic.keywords), lowercased(topic.text), caseFolded(topic.title) };
}

std::optional<int> HelpSearch::score(const HelpTopic& topic, const std::vector<std::string>& words, const std::string& phrase)
{
    std::vector<QueryWord> queryWords;
    queryWords.reserve(words.size());
    for (const auto& word : words)
        queryWords.push_back({ word, " " + word });
    return scoreFolded(fold(topic), queryWords, phrase);
}

std::optional<int> HelpSearch::scoreFolded(const Folded& topic, const std::vector<QueryWord>& words, const std::string& phrase)
{
    int score = 0;
    for (const auto& word : words) {
        if (word.foundIn(topic.title))
            score += word.atWordStart(topic.title) ? 150 : 100;
        else if (word.foundIn(topic.keywords))
            score += word.atWordStart(topic.keywords) ? 50 : 35;
        else if (word.foundIn(topic.text))
            score += 8;
        else
            return std::nullopt;
    }

    if (topic.title == phrase)
        score += 600;
    else if (topic.title.starts_with(phrase))
        score += 250;
    else if (contains(topic.title, phrase))
        score += 150;

    if (words.size() >= 2) {
        if (contains(topic.keywords, phrase))
            score += 30;
        if (contains(topic.text, phrase))
            score += 5;
    }
    return score;
}

std::vector<HelpTopic> HelpSearch::search(std::string_view query, std::size_t limit) const
{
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
        queryWords.push_back({ word, " " + word });
    }
    // The sum does not depend on the order of the words, but a topic is left sooner when the
    // word that is rarest, usually the longest, is looked for first.
    std::stable_sort(queryWords.begin(), queryWords.end(), [](const QueryWord& a, const QueryWord& b) { return a.word.size() > b.word.size(); });

    struct Candidate {
        int score;
        std::size_t position;
    };
    // One candidate per title, letter case aside; the map points into `candidates`.
    std::vector<Candidate> candidates;
    std::unordered_map<std::string_view, std::size_t> byTitle;
    for (std::size_t i = 0; i < m_folded.size(); ++i) {
        auto score = scoreFolded(m_folded[i], queryWords, phrase);
        if (!score)
            continue;
        auto [kept, isNew] = byTitle.try_emplace(m_folded[i].titleKey, candidates.size());
        if (isNew)
            candidates.push_back({ *score, i });
        else if (candidates[kept->second].score < *score)
            candidates[kept->second] = { *score, i };
    }

    std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        return a.score != b.score ? a.score > b.score : a.position < b.position;
    });

    std::vector<HelpTopic> results;
    if (candidates.empty())
        return results;
    int top = candidates.front().score;
    int cutOff = top < 100 ? 0 : top / 4;
    for (const auto& candidate : candidates) {
        if (results.size() >= limit || candidate.score < cutOff)
            break;
        results.push_back(m_topics[candidate.position]);
    }
    return results;
}

} // namespace quillmar
