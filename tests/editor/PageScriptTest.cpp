#include "PageScript.h"

#include <gtest/gtest.h>

using namespace vellora::web;

namespace
{

std::string inserted (const std::string& html)
{
    std::vector<std::byte> bytes;

    for (auto c : html)
        bytes.push_back (std::byte (c));

    const auto result = withPageScript (bytes, "<S>");
    return { reinterpret_cast<const char*> (result.data()), result.size() };
}

TEST (PageScript, GoesFirstIntoTheHeadAndLeavesEveryOtherByte)
{
    struct Case { const char* html; const char* expected; };
    const Case cases[] = {
        { "<!doctype html><html><head><title>x</title></head></html>", "<!doctype html><html><head><S><title>x</title></head></html>" },
        { "<HTML><HEAD lang=\"en\">\n<script src=a.js></script>", "<HTML><HEAD lang=\"en\"><S>\n<script src=a.js></script>" },
        { "<html><header></header><head></head>", "<html><header></header><head><S></head>" },
        { "<!DOCTYPE html>\n<html lang=en><body>b</body></html>", "<!DOCTYPE html>\n<html lang=en><S><body>b</body></html>" },
        { "<!DOCTYPE html><p>b", "<!DOCTYPE html><S><p>b" },
        { "<p>plain", "<S><p>plain" },
        { "", "<S>" },
        { "<head", "<S><head" },
    };

    for (const auto& c : cases)
        EXPECT_EQ (inserted (c.html), c.expected) << c.html;
}

TEST (PageScript, CarriesTheFunctionNamesAndCannotBeClosedByThem)
{
    const auto script = makePageScript ("/t/__bridge__/", { "kq_hello", "</script><b>" });

    EXPECT_EQ (script.rfind ("<script>", 0), 0u);
    EXPECT_EQ (script.find ("</script>"), script.size() - 9);
    EXPECT_NE (script.find (R"("__juce__functions": ["kq_hello", "\u003c/script>\u003cb>"])"), std::string::npos);
    EXPECT_NE (script.find (R"("__juce__platform": ["linux"], "__juce__sliders": [], "__juce__toggles": [], "__juce__comboBoxes": [])"), std::string::npos);
    EXPECT_NE (script.find (R"(var bridge = "/t/__bridge__/";)"), std::string::npos);
}

} // namespace
