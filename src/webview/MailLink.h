#pragma once

// What a mail link may hand to the mail client. Mail links can name more header fields than
// the ones mail links ordinarily use, and some mail clients act on them: "attach" makes a few
// attach the named local file to the draft. Only the address and the ordinary fields pass.

#include <string>
#include <string_view>

namespace quillmar {

class MailLink {
public:
    // `url` ("mailto:ADDRESS?FIELDS#FRAGMENT") with only its address and its to, cc, bcc,
    // subject and body fields, kept as written and in their order. A field name counts in any
    // letter case and also percent-encoded; every other field and the fragment are dropped.
    static std::string forMailClient(std::string_view url);
};

} // namespace quillmar
