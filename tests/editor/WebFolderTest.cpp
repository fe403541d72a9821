/*
 * Checks which folder findWebFolder returns as the page's web folder. A real index.html file in
 * Resources/web, one level above the test program, wins over one in a web folder beside the
 * program, and VELLORA_DEV_WEB_FOLDER is returned when neither qualifies. The fixture builds these
 * folders and removes them again.
 */
#include "EditorPage.h"

#include <gtest/gtest.h>

namespace
{

// Lays out the two candidate folders beside this test program and removes them afterwards.
struct WebFolder : ::testing::Test
{
    const juce::File moduleFolder = juce::File::getSpecialLocation (juce::File::currentExecutableFile).getParentDirectory();
    const juce::File resources = moduleFolder.getParentDirectory().getChildFile ("Resources");
    const juce::File resourcesWeb = resources.getChildFile ("web");
    const juce::File besideWeb = moduleFolder.getChildFile ("web");

    void SetUp() override
    {
        // TearDown deletes both folders recursively, so a run over folders that were already there
        // would destroy them.
        if (resources.exists() || besideWeb.exists())
            GTEST_SKIP() << "a web folder already lies beside the test program";
    }

    void TearDown() override
    {
        resources.deleteRecursively();
        besideWeb.deleteRecursively();
    }

    // JUCE's File::create also makes missing parent folders, so this is what brings besideWeb or
    // resourcesWeb into being.
    static void addIndexFile (const juce::File& folder) { folder.getChildFile ("index.html").create(); }
};

TEST_F (WebFolder, FirstCandidateHoldingAnIndexFileWinsAndIsLookedUpAnewEachTime)
{
    const juce::File development (VELLORA_DEV_WEB_FOLDER);
    EXPECT_EQ (findWebFolder(), development);

    addIndexFile (besideWeb);
    EXPECT_EQ (findWebFolder(), besideWeb);

    resourcesWeb.getChildFile ("index.html").createDirectory();
    EXPECT_EQ (findWebFolder(), besideWeb) << "an index.html that is a folder does not qualify";

    resourcesWeb.getChildFile ("index.html").deleteRecursively();
    addIndexFile (resourcesWeb);
    EXPECT_EQ (findWebFolder(), resourcesWeb);

    // Deleting both candidates brings back the development folder, so no earlier answer is
    // remembered between calls.
    resources.deleteRecursively();
    besideWeb.deleteRecursively();
    EXPECT_EQ (findWebFolder(), development);
}

} // namespace
