#include "webview/PageScripts.h"

#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

using namespace quillmar;

namespace {

std::string sourceFile(const std::string& name)
{
    std::ifstream in(std::string(QUILLMAR_SOURCE_DIR) + "/src/webview/scripts/" + name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The program carries each script exactly as it stands in its file: nothing dropped, nothing
// spliced in, and no copy left over from an earlier build.
TEST(PageScripts, AreTheScriptFilesAsCompiledIn)
{
    const std::pair<const char*, std::function<std::string()>> scripts[] = {
        { "link-watcher.js", PageScripts::linkWatcher },
        { "file-input-watcher.js", PageScripts::fileInputWatcher },
    };
    for (const auto& [file, compiledIn] : scripts) {
        SCOPED_TRACE(file);
        const std::string expected = sourceFile(file);
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(compiledIn(), expected);
    }
}

} // namespace
