/*
 * Stores each distinct word once, with the ascending numbers of the texts holding it, so that
 * mark() searches the words and flags the texts of each match.
 */
#include "help/WordIndex.h"

#include "help/SearchText.h"

namespace quillmar {

void WordIndex::add(std::string_view text)
{
    auto number = static_cast<std::uint32_t>(m_texts++);
    for (auto& word : splitWords(text)) {
        auto [found, added] = m_places.try_emplace(word, static_cast<std::uint32_t>(m_words.size()));
        if (added) {
            m_words.push_back(std::move(word));
            m_textsWith.emplace_back();
        }
        auto& texts = m_textsWith[found->second];
        // Numbers only grow, so comparing with the last one is enough to skip a word repeated
        // within a text.
        if (texts.empty() || texts.back() != number)
            texts.push_back(number);
    }
}

void WordIndex::mark(const SubstringFinder& part, std::vector<std::uint8_t>& flags, std::uint8_t bit) const
{
    for (std::size_t i = 0; i < m_words.size(); ++i) {
        if (!part.foundIn(m_words[i]))
            continue;
        for (std::uint32_t text : m_textsWith[i])
            flags[text] |= bit;
    }
}

} // namespace quillmar
