/*
 * Decides what the updater may believe of a feed and which addresses it may contact.
 * UpdateFeed::parse tests the text from the outside in (length, JSON, members, size, version,
 * addresses) and returns at the first failure, so a caller gets either a complete feed or one
 * sentence. The signature is only required to be non-empty text here; verifyFileSignature decodes
 * it once the download is there.
 */
#include "updates/UpdateFeed.h"

#include <glib.h>
#include <nlohmann/json.hpp>

namespace quillmar {

namespace {

bool isLoopbackHost(const char* host)
{
    if (!host)
        return false;
    std::string name = host;
    if (g_ascii_strcasecmp(host, "localhost") == 0 || name == "::1" || name == "[::1]")
        return true;
    // Only a full dotted quad in 127.0.0.0/8 counts: "127.evil.example" is a name, not an address.
    if (!g_hostname_is_ip_address(host) || !name.starts_with("127."))
        return false;
    return true;
}

} // namespace

bool isAllowedUpdateAddress(const std::string& url)
{
    // Text without a scheme does not parse and is refused.
    GUri* uri = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr);
    if (!uri)
        return false;
    const char* scheme = g_uri_get_scheme(uri);
    const char* host = g_uri_get_host(uri);
    // Scheme and host belong to the parsed address, so the answer is worked out before it is
    // released.
    bool allowed = host && *host
        && (g_ascii_strcasecmp(scheme, "https") == 0
            || (g_ascii_strcasecmp(scheme, "http") == 0 && isLoopbackHost(host)));
    g_uri_unref(uri);
    return allowed;
}

std::variant<UpdateFeed, std::string> UpdateFeed::parse(const std::string& text)
{
    if (text.size() > maxBytes)
        return std::string("The update feed is too large.");
    auto json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (json.is_discarded())
        return std::string("The update feed is not valid JSON.");
    if (!json.is_object())
        return std::string("The update feed is not a JSON object.");

    UpdateFeed feed;
    // Copies a member only when it is a non-empty string; a number, null or "" counts as absent.
    auto readText = [&](const char* key, std::string& into) -> bool {
        auto entry = json.find(key);
        if (entry == json.end() || !entry->is_string() || entry->get_ref<const std::string&>().empty())
            return false;
        into = entry->get<std::string>();
        return true;
    };
    for (auto [key, into] : { std::pair { "version", &feed.version }, { "releaseNotes", &feed.releaseNotes },
             { "download", &feed.download }, { "signature", &feed.signature } }) {
        if (!readText(key, *into))
            return std::string("The update feed has no \"") + key + "\" text.";
    }
    auto size = json.find("size");
    // 7340032 passes; -1, 7340032.5 and "7340032" are not unsigned numbers and are refused, as is
    // 0.
    if (size == json.end() || !size->is_number_unsigned() || size->get<std::uint64_t>() == 0)
        return std::string("The update feed has no \"size\" of the download.");
    feed.size = size->get<std::uint64_t>();
    if (feed.size > maxDownloadBytes)
        return std::string("The update feed announces a download that is too large.");

    // Updater::check dereferences the parsed version without testing it again and relies on this
    // check.
    if (!Version::parse(feed.version))
        return std::string("The update feed names no valid version.");
    if (!isAllowedUpdateAddress(feed.download))
        return "The download address is not a secure (https) address: " + feed.download;
    if (!isAllowedUpdateAddress(feed.releaseNotes))
        return "The release notes address is not a secure (https) address: " + feed.releaseNotes;
    return feed;
}

} // namespace quillmar
