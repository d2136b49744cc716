#include "webview/MailLink.h"

#include <gtest/gtest.h>

using namespace quillmar;

namespace {

TEST(MailLink, OnlyTheAddressAndTheOrdinaryFieldsPass)
{
    const std::pair<const char*, const char*> cases[] = {
        { "mailto:a@example.com", "mailto:a@example.com" },
        { "mailto:a@example.com?subject=Hi%20there&body=Line%0A2", "mailto:a@example.com?subject=Hi%20there&body=Line%0A2" },
        { "mailto:a@example.com?attach=/etc/passwd", "mailto:a@example.com" },
        { "mailto:a@example.com?subject=x&attach=/etc/passwd&body=y", "mailto:a@example.com?subject=x&body=y" },
        // Names in any letter case, and percent-encoded, are read as a mail client reads them.
        { "mailto:a@b?ATTACH=/etc/passwd&Attachment=~/.ssh/id_rsa&Subject=x", "mailto:a@b?Subject=x" },
        { "mailto:a@b?%61ttach=/etc/passwd&%53ubject=x&%zz=1", "mailto:a@b?%53ubject=x" },
        // The order of the link, repeats included; to, cc and bcc may name more addresses.
        { "mailto:?body=b&bcc=c@d&subject=s&to=e@f&cc=g@h&to=i@j", "mailto:?body=b&bcc=c@d&subject=s&to=e@f&cc=g@h&to=i@j" },
        // Everything else: other headers, names without a value, near misses, the fragment.
        { "mailto:a@b?in-reply-to=%3Cx%3E&x-mailer=1&subject", "mailto:a@b?subject" },
        { "mailto:a@b?attach&file=/etc/passwd&subjects=x&subject =y&%20to=z", "mailto:a@b" },
        { "mailto:a@b?subject=x#attach=/etc/passwd", "mailto:a@b?subject=x" },
        { "mailto:a@b?&&subject=x&&", "mailto:a@b?subject=x" },
        // A value keeps what it says; only the field's name decides.
        { "mailto:a@b?body=attach%3D/etc/passwd?attach=x", "mailto:a@b?body=attach%3D/etc/passwd?attach=x" },
    };
    for (const auto& [link, handed] : cases)
        EXPECT_EQ(MailLink::forMailClient(link), handed) << link;
}

} // namespace
