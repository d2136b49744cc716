#pragma once

// The distinct words (pieces between white space) of a list of texts, each with the texts it
// occurs in. A piece without white space can only occur inside one word of a text, so it is
// looked for once in every distinct word instead of in every text.

#include "help/SubstringFinder.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quillmar {

class WordIndex {
public:
    // Adds the next text; texts are numbered from 0 in the order added.
    void add(std::string_view text);
    std::size_t size() const { return m_texts; }

    // Sets `bit` in flags[n] for every text n in which `part` occurs. `part` must be valid
    // UTF-8 without white space; `flags` has one entry per text.
    void mark(const SubstringFinder& part, std::vector<std::uint8_t>& flags, std::uint8_t bit) const;

private:
    std::vector<std::string> m_words;
    std::vector<std::vector<std::uint32_t>> m_textsWith; // per word, the texts it occurs in
    std::unordered_map<std::string, std::uint32_t> m_places;
    std::size_t m_texts = 0;
};

} // namespace quillmar
