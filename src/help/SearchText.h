#pragma once

// The text rules every search of the application shares: case folding and splitting a query
// into words.

#include <string>
#include <string_view>
#include <vector>

namespace quillmar {

// Lower-cases with the full Unicode mapping, the same in every locale (so "I" is "i" also for
// a Turkish user). Bytes that are not valid UTF-8 are kept as they are.
std::string lowercased(std::string_view text);

// Unicode's full case folding, for telling whether two texts are the same but for letter case
// ("STRASSE" and "Straße" are). Text that is not valid UTF-8 gets `lowercased` instead.
std::string caseFolded(std::string_view text);

// The pieces of the text between white space (any Unicode white space, line breaks
// included), without empty ones.
std::vector<std::string> splitWords(std::string_view text);

// Whether every word occurs somewhere in the text (a plain substring test).
bool containsEveryWord(std::string_view text, const std::vector<std::string>& words);

} // namespace quillmar
