#include "help/HelpMenuSearch.h"

#include <gtest/gtest.h>

using namespace quillmar;

namespace {

TEST(HelpMenuSearch, TopicsThenMenuItemsHoldingEveryWord)
{
    std::vector<HelpTopic> topics;
    for (int i = 1; i <= 12; ++i)
        topics.push_back({ "Print topic " + std::to_string(i), "", "" });
    topics.push_back({ "Fans", "cooling", "" });
    const HelpSearch help(topics);
    const std::vector<std::string> items = { "Start Print", "Pause", "Print Settings…", "Reprint Last", "Délai d'impression" };

    struct Case {
        std::string query;
        std::size_t topics;
        std::vector<std::size_t> items;
    };
    const Case cases[] = {
        { "print", 10, { 0, 2, 3 } }, // ten topics at most; a word inside a title counts
        { "PRINT start", 0, { 0 } },
        { "cooling", 1, {} },
        { "DÉLAI", 0, { 4 } },
        { " \n ", 0, {} },
        { "", 0, {} },
    };
    for (const auto& c : cases) {
        auto results = HelpMenuSearch::find(help, c.query, items);
        EXPECT_EQ(results.topics.size(), c.topics) << c.query;
        EXPECT_EQ(results.menuItems, c.items) << c.query;
    }
    EXPECT_EQ(HelpMenuSearch::find(help, "print", items).topics.front().title, "Print topic 1");
}

} // namespace
