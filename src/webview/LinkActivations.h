#pragma once

// What the web engine's policy requests do not say about a followed link: whether it loads
// in a sub-frame and whether it carries a download attribute. A watcher script in every frame
// notes each link activation just before the engine asks about the navigation it causes; the
// next link decision takes the note if it is about the same URL. A link decision without a note
// is one the watcher could not vouch for.

#include <nlohmann/json_fwd.hpp>

#include <deque>
#include <optional>
#include <string>

namespace quillmar {

struct LinkActivation {
    std::string url;
    bool targetsSubFrame = false;
    bool download = false;

    bool operator==(const LinkActivation&) const = default;

    // {"url": string, "subFrame": boolean, "download": boolean}; anything else is no note.
    static std::optional<LinkActivation> read(const nlohmann::json& body);
};

class LinkActivations {
public:
    void note(LinkActivation activation);

    // The note for a link decision about `url`. Notes ahead of it, or all notes when none is
    // about `url`, belong to activations whose navigation never happened (the page prevented
    // it) and are dropped.
    std::optional<LinkActivation> take(const std::string& url);

private:
    static constexpr std::size_t maximumPending = 16;
    std::deque<LinkActivation> m_pending;
};

} // namespace quillmar
