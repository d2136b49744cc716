/*
 * Rebuilds a mail link from its address and those query fields whose decoded name is on a short
 * list. Names are decoded only for the comparison; what passes is copied exactly as it came.
 * NavigationPolicy runs each mail link through this before handing it out to be opened.
 */
#include "webview/MailLink.h"

#include <array>

namespace quillmar {

namespace {

constexpr std::string_view scheme = "mailto:";
constexpr std::array<std::string_view, 5> passingFields { "to", "cc", "bcc", "subject", "body" };

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The name as a mail client reads it: percent-decoded, in lower case. An escape that is not
// one stays as written, which no passing name contains.
std::string readName(std::string_view name)
{
    std::string read;
    for (std::size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        // Needs two hex digits after the percent sign, so a cut-off "%4" stays as it is.
        // "%53ubject" gives 5 * 16 + 3 = 83, an "S", which is lowered below and matches "subject".
        if (c == '%' && i + 2 < name.size() && hexValue(name[i + 1]) >= 0 && hexValue(name[i + 2]) >= 0) {
            c = static_cast<char>(hexValue(name[i + 1]) * 16 + hexValue(name[i + 2]));
            i += 2;
        }
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        read.push_back(c);
    }
    return read;
}

bool passes(std::string_view field)
{
    // A field without "=" is all name.
    std::string name = readName(field.substr(0, field.find('=')));
    for (std::string_view passing : passingFields) {
        if (name == passing)
            return true;
    }
    return false;
}

} // namespace

std::string MailLink::forMailClient(std::string_view url)
{
    std::string_view rest = url.starts_with(scheme) ? url.substr(scheme.size()) : url;
    rest = rest.substr(0, rest.find('#'));
    std::size_t question = rest.find('?');
    std::string result = std::string(scheme) + std::string(rest.substr(0, question));
    if (question == std::string_view::npos)
        return result;

    std::string_view fields = rest.substr(question + 1);
    // Switches to "&" only once a field has passed, so dropped fields leave no stray separator:
    // "?attach=x&subject=Hi&body=Yo" becomes "?subject=Hi&body=Yo", and if none passes there is no
    // "?" either.
    char separator = '?';
    while (!fields.empty()) {
        std::size_t end = fields.find('&');
        std::string_view field = fields.substr(0, end);
        if (!field.empty() && passes(field)) {
            result.push_back(separator);
            result.append(field);
            separator = '&';
        }
        if (end == std::string_view::npos)
            break;
        fields.remove_prefix(end + 1);
    }
    return result;
}

} // namespace quillmar
