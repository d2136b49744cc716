#pragma once

// Shared by the menu benchmarks: a generated catalog of 1,000 commands in 10 menus (the seven
// placed catalog menus, three of them with a submenu), and two page reports that differ in
// the enabled state of a given number of commands, and in some of their check marks and titles;
// and two reports of the bundled catalog that differ in every command.

#include "commands/Catalog.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <string>

namespace quillmar::bench {

inline Catalog::Table generatedCatalog()
{
    const char* names[] = { "App", "File", "Edit", "View", "Make", "Printer", "Help" };
    Catalog::Table table;
    int n = 0;
    auto commands = [&](int count) {
        std::vector<Entry> entries;
        for (int i = 0; i < count; ++i, ++n) {
            if (i % 10 == 9)
                entries.push_back(Entry::separator());
            std::optional<std::string> key;
            std::vector<std::string> mods;
            if (n % 7 == 0) {
                key = std::string(1, static_cast<char>('a' + n % 26));
                mods = { "cmd", n % 2 ? "shift" : "opt" };
            }
            entries.push_back(Entry::item(Cmd { "cmd." + std::to_string(n), "Command " + std::to_string(n), key, mods, n % 50 == 0 }));
        }
        return entries;
    };
    for (int m = 0; m < 7; ++m) {
        // 1,000 in all: 100 in each menu, and 100 in each of three submenus.
        std::vector<Entry> entries = commands(100);
        if (m >= 3 && m <= 5)
            entries.push_back(Entry::submenu("Sub " + std::to_string(m), commands(100)));
        table[names[m]] = std::move(entries);
    }
    return table;
}

// Report `variant` (0 or 1) of the generated catalog's 1,000 commands: the two variants
// differ in the first `changing` commands (in menu order), the others are the same in both.
inline nlohmann::json report(int variant, int changing)
{
    nlohmann::json list = nlohmann::json::array();
    for (int n = 0; n < 1000; ++n) {
        if (n >= changing)
            variant = 0;
        nlohmann::json state = { { "id", "cmd." + std::to_string(n) }, { "enabled", (n + variant) % 2 == 0 } };
        if (n % 5 == 0)
            state["checked"] = variant == 1;
        if (n % 20 == 0)
            state["title"] = "Retitled " + std::to_string(n + variant);
        list.push_back(std::move(state));
    }
    return list;
}

// Report `variant` (0 or 1) of every command of `table`: each one enabled in one variant and
// disabled in the other, every third one checked in variant 1 only.
inline nlohmann::json reportOf(const Catalog::Table& table, int variant)
{
    nlohmann::json list = nlohmann::json::array();
    int n = 0;
    std::function<void(const std::vector<Entry>&)> walk = [&](const std::vector<Entry>& entries) {
        for (const Entry& entry : entries) {
            if (entry.kind == Entry::Kind::submenu)
                walk(entry.entries);
            if (entry.kind != Entry::Kind::item)
                continue;
            nlohmann::json state = { { "id", entry.cmd.id }, { "enabled", (n + variant) % 2 == 0 } };
            if (n % 3 == 0)
                state["checked"] = variant == 1;
            list.push_back(std::move(state));
            ++n;
        }
    };
    for (const auto& [menu, entries] : table)
        walk(entries);
    return list;
}

} // namespace quillmar::bench
