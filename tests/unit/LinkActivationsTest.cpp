/*
 * Checks that notes about link activations are read strictly from JSON and handed out once. A note
 * waits until a decision asks for its URL, and that request also uses up the other notes waiting
 * before it.
 */
#include "webview/LinkActivations.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

using namespace quillmar;
using nlohmann::json;

namespace {

TEST(LinkActivations, ReadsOnlyWellFormedNotes)
{
    EXPECT_EQ(LinkActivation::read({ { "url", "http://a/" }, { "subFrame", true }, { "download", false } }),
        (LinkActivation { "http://a/", true, false }));
    // Each body breaks one rule: not an object, a field missing, or a field of the wrong type.
    // Nothing is converted, so "true" and 0 do not pass as booleans.
    const json malformed[] = {
        "http://a/",
        json::array(),
        { { "url", "http://a/" }, { "subFrame", true } },
        { { "url", 1 }, { "subFrame", true }, { "download", false } },
        { { "url", "http://a/" }, { "subFrame", "true" }, { "download", false } },
        { { "url", "http://a/" }, { "subFrame", true }, { "download", 0 } },
    };
    for (const auto& body : malformed)
        EXPECT_EQ(LinkActivation::read(body), std::nullopt) << body.dump();
}

TEST(LinkActivations, ADecisionTakesTheNoteAboutItsUrl)
{
    LinkActivations notes;
    notes.note({ "http://a/", true, false });
    EXPECT_EQ(notes.take("http://a/"), (LinkActivation { "http://a/", true, false }));
    // Taken once only.
    EXPECT_EQ(notes.take("http://a/"), std::nullopt);
}

TEST(LinkActivations, NotesOfPreventedActivationsDoNotLinger)
{
    LinkActivations notes;
    notes.note({ "http://prevented/", true, false });
    notes.note({ "http://followed/", false, true });
    // Taking the second note also discards the first, whose activation never led to a decision.
    EXPECT_EQ(notes.take("http://followed/"), (LinkActivation { "http://followed/", false, true }));
    EXPECT_EQ(notes.take("http://prevented/"), std::nullopt);

    notes.note({ "http://prevented/", true, false });
    // A decision about another URL: the note was not about it, and nothing later can be.
    EXPECT_EQ(notes.take("http://other/"), std::nullopt);
    EXPECT_EQ(notes.take("http://prevented/"), std::nullopt);
}

} // namespace
