#pragma once

// A substring search prepared once for a piece of text that is looked for in many strings
// (Horspool's shift table): on help texts it skips most bytes, where a plain find stops at
// every occurrence of the piece's first letter.

#include <array>
#include <cstring>
#include <string>
#include <string_view>

namespace quillmar {

class SubstringFinder {
public:
    explicit SubstringFinder(std::string part)
        : m_part(std::move(part))
    {
        std::size_t length = m_part.size();
        m_shift.fill(static_cast<unsigned char>(length == 0 ? 1 : (length > 255 ? 255 : length)));
        if (length == 0 || length > 255)
            return;
        for (std::size_t i = 0; i + 1 < length; ++i)
            m_shift[static_cast<unsigned char>(m_part[i])] = static_cast<unsigned char>(length - 1 - i);
    }

    const std::string& part() const { return m_part; }

    bool foundIn(std::string_view text) const
    {
        std::size_t length = m_part.size();
        if (length == 0)
            return true;
        if (length > 255)
            return text.find(m_part) != std::string_view::npos;
        if (text.size() < length)
            return false;
        const char* data = text.data();
        const char last = m_part[length - 1];
        std::size_t end = text.size() - length;
        for (std::size_t at = 0; at <= end;) {
            char c = data[at + length - 1];
            if (c == last && std::memcmp(data + at, m_part.data(), length - 1) == 0)
                return true;
            at += m_shift[static_cast<unsigned char>(c)];
        }
        return false;
    }

private:
    std::string m_part;
    std::array<unsigned char, 256> m_shift {};
};

} // namespace quillmar
