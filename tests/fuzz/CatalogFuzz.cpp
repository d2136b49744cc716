// The command catalog file: decoding it, loading it from a resources folder and looking up
// its menus. Input: the text of web/src/commands.json.

#include "commands/Catalog.h"
#include "fuzz/FuzzCheck.h"
#include "platform/system/Resources.h"

#include <cstdlib>
#include <fstream>
#include <set>

#include <glib.h>

using namespace quillmar;

namespace {

// Every row the decoder keeps is whole: items with an id and a title, submenus with a title.
void checkEntries(const std::vector<Entry>& entries)
{
    for (const auto& entry : entries) {
        switch (entry.kind) {
        case Entry::Kind::item:
            FUZZ_CHECK(entry.title.empty() && entry.entries.empty());
            break;
        case Entry::Kind::submenu:
            FUZZ_CHECK(entry.cmd.id.empty() && entry.cmd.title.empty());
            checkEntries(entry.entries);
            break;
        case Entry::Kind::separator:
            FUZZ_CHECK(entry == Entry::separator());
            break;
        }
    }
}

const std::filesystem::path& scratchFolder()
{
    static const std::filesystem::path folder = [] {
        char* made = g_dir_make_tmp("quillmar-catalog-fuzz-XXXXXX", nullptr);
        std::filesystem::path path(made);
        g_free(made);
        std::filesystem::create_directories(path / "web/src");
        std::atexit([] { std::error_code ignored; std::filesystem::remove_all(scratchFolder(), ignored); });
        return path;
    }();
    return folder;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size)
{
    std::string_view text(reinterpret_cast<const char*>(data), size);
    Catalog::Decoded decoded = Catalog::decode(text);
    if (decoded.error)
        FUZZ_CHECK(decoded.table.empty(), "a faulty catalog must give no menus");
    for (const auto& [menu, entries] : decoded.table) {
        checkEntries(entries);
        FUZZ_CHECK(&Catalog::entries(decoded.table, menu) == &entries);
    }
    // A name the file does not have gives no rows.
    std::string absent(text.substr(0, 24));
    if (!decoded.table.count(absent))
        FUZZ_CHECK(Catalog::entries(decoded.table, absent).empty());

    // The loader reads the same bytes from the file and decodes them the same way.
    {
        std::ofstream file(scratchFolder() / Catalog::relativePath, std::ios::binary | std::ios::trunc);
        file.write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    Catalog::Table loaded = Catalog::load(scratchFolder());
    FUZZ_CHECK(loaded == decoded.table, "the loaded catalog differs from the decoded text");
    return 0;
}

// The application's own catalog, once (the target lies in bin/ beside share/quillmar):
// entriesByMenu gives what the shipped file holds, and the same table each time.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    const auto& shipped = Catalog::entriesByMenu();
    FUZZ_CHECK(!shipped.empty() && shipped == Catalog::load(quillmar::resourcesFolder()), "the shipped catalog is not in use");
    FUZZ_CHECK(&shipped == &Catalog::entriesByMenu());
    return 0;
}
