// The private folder of COM links that the CLI and the bench point the library at.
#include <gtest/gtest.h>

#include "com_links.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace {

const char* const variable = "OSTRANA_COM_DIR";

// Uses lstat, which looks at the link itself: a link left behind counts as existing even when its
// target is gone.
bool exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// The caller's substitute appears only when the variable is unset; a variable set to an empty
// value comes back empty.
std::string env_or(const char* name, const std::string& unset) {
    const char* v = std::getenv(name);
    return v ? v : unset;
}

// Runs each test with its own TMPDIR (so every folder made lands there) and gives both variables back.
class ComLinkFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {variable, "TMPDIR"}) {
            const char* v = std::getenv(name);
            // The value is copied before anything is changed, since a later setenv may invalidate
            // the pointer from getenv. The flag keeps "unset" apart from "set but empty", so
            // TearDown can restore either.
            saved_.push_back({name, v != nullptr, v ? v : ""});
        }
        char pattern[] = "/tmp/ostrana-folder-test-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
        ::setenv("TMPDIR", root_.c_str(), 1);
    }
    void TearDown() override {
        for (const auto& s : saved_) {
            if (s.set) ::setenv(s.name, s.value.c_str(), 1);
            else
                ::unsetenv(s.name);
        }
        // Also removes folders a test deliberately kept, because they were made under this root.
        std::system(("rm -rf " + root_).c_str());
    }
    // A file outside the folder for links to point at.
    std::string target(const std::string& name) {
        std::string path = root_ + "/" + name;
        std::ofstream(path) << name;
        return path;
    }

    struct Saved {
        const char* name;
        bool set;
        std::string value;
    };
    std::vector<Saved> saved_;
    std::string root_;
};

}  // namespace

TEST_F(ComLinkFolderTest, PointsTheVariableAtTheFolderWhileItLivesAndGivesItBack) {
    struct Case {
        const char* label;
        bool earlier_set;
    };
    // Restoring has two forms: putting an old value back, and removing the variable again if there
    // was none.
    for (const Case& c : {Case{"earlier value", true}, Case{"unset before", false}}) {
        if (c.earlier_set) ::setenv(variable, "/somewhere/earlier", 1);
        else
            ::unsetenv(variable);
        {
            ComLinkFolder folder;
            // Construction alone has no effect; the folder and the variable change only with
            // make().
            EXPECT_FALSE(folder.made()) << c.label;
            EXPECT_EQ(env_or(variable, "(unset)"), c.earlier_set ? "/somewhere/earlier" : "(unset)") << c.label;
            std::string why;
            ASSERT_TRUE(folder.make("ostrana-unit-", why)) << c.label << ": " << why;
            // rfind from position 0 is a prefix test: the folder lies in TMPDIR and its name
            // starts with the given prefix.
            EXPECT_EQ(folder.path().rfind(root_ + "/ostrana-unit-", 0), 0u) << folder.path();
            EXPECT_EQ(env_or(variable, "(unset)"), folder.path()) << c.label;
            struct stat st;
            ASSERT_EQ(::stat(folder.path().c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0700u) << "the folder is private";
        }
        // The inner scope has ended, so this sees what the destructor left behind.
        EXPECT_EQ(env_or(variable, "(unset)"), c.earlier_set ? "/somewhere/earlier" : "(unset)") << c.label;
    }
}

TEST_F(ComLinkFolderTest, LinksResolveToTheirTargetsAndALinkIsReplaced) {
    std::string first = target("first"), second = target("second");
    ComLinkFolder folder;
    std::string why;
    // Before make() there is no place for a link, and the call reports failure instead of creating
    // one elsewhere.
    EXPECT_FALSE(folder.link(5, first, why)) << "no folder yet";
    ASSERT_TRUE(folder.make("ostrana-unit-", why)) << why;
    EXPECT_EQ(folder.com(5), folder.path() + "/COM5");
    EXPECT_EQ(folder.file("flash.txt"), folder.path() + "/flash.txt");
    ASSERT_TRUE(folder.link(5, first, why)) << why;
    ASSERT_TRUE(folder.link(6, first, why)) << why;
    // The second link for COM5 must displace the first; a plain symlink call would fail because
    // the name is taken. COM6 is there to show that its neighbour is left alone.
    ASSERT_TRUE(folder.link(5, second, why)) << why;
    char resolved[PATH_MAX];
    ASSERT_NE(::realpath(folder.com(5).c_str(), resolved), nullptr);
    EXPECT_EQ(std::string(resolved), second);
    ASSERT_NE(::realpath(folder.com(6).c_str(), resolved), nullptr);
    EXPECT_EQ(std::string(resolved), first);
    // the library finds the link where the variable points
    EXPECT_EQ(com_link_path(env_or(variable, ""), 6), folder.com(6));
}

TEST_F(ComLinkFolderTest, GoesWithEverythingInItUnlessKept) {
    std::string device = target("device");
    for (bool kept : {false, true}) {
        // Declared outside the scope and filled inside it, because the paths are needed after the
        // folder object is gone.
        std::string path, com5, transcript;
        {
            ComLinkFolder folder;
            std::string why;
            ASSERT_TRUE(folder.make("ostrana-unit-", why)) << why;
            ASSERT_TRUE(folder.link(5, device, why)) << why;
            path = folder.path();
            com5 = folder.com(5);
            transcript = folder.file("transcript.txt");
            std::ofstream(transcript) << "written by another program\n";  // as the simulator does
            // A file and a subdirectory the folder object did not create itself: removal must go
            // by what is on disk, not by a list of its own links.
            ASSERT_EQ(::mkdir(folder.file("line").c_str(), 0700), 0);
            if (kept) folder.keep();
        }
        EXPECT_EQ(exists(path), kept) << path;
        EXPECT_EQ(exists(com5), kept) << com5;
        EXPECT_EQ(exists(transcript), kept) << transcript;
        // Removal must delete the link and not follow it, or it would take the device file outside
        // the folder.
        EXPECT_TRUE(exists(device)) << "the link's target stays";
    }
}

TEST_F(ComLinkFolderTest, MakingAgainRemovesTheFirstFolderAndStillRestoresTheOriginalValue) {
    ::setenv(variable, "/somewhere/earlier", 1);
    {
        ComLinkFolder folder;
        std::string why;
        ASSERT_TRUE(folder.make("ostrana-unit-", why)) << why;
        std::string first = folder.path();
        // Makes the first folder non-empty, so replacing it has to clear its contents too.
        ASSERT_TRUE(folder.link(5, target("device"), why)) << why;
        // At this moment the variable holds the first folder's path. Saving that as the earlier
        // value would later restore a path that no longer exists, so the value from before the
        // first make() must be kept.
        ASSERT_TRUE(folder.make("ostrana-unit-", why)) << why;
        EXPECT_NE(folder.path(), first);
        EXPECT_FALSE(exists(first));
        EXPECT_EQ(env_or(variable, ""), folder.path());
    }
    EXPECT_EQ(env_or(variable, ""), "/somewhere/earlier");
}

TEST_F(ComLinkFolderTest, RefusesWhenTheFolderCannotBeMade) {
    ::setenv(variable, "/somewhere/earlier", 1);
    ::setenv("TMPDIR", (root_ + "/missing").c_str(), 1);
    {
        ComLinkFolder folder;
        std::string why;
        // The parent directory does not exist, so creation fails; the reason must be filled in and
        // the object must stay in its unmade state.
        EXPECT_FALSE(folder.make("ostrana-unit-", why));
        EXPECT_FALSE(why.empty());
        EXPECT_FALSE(folder.made());
        EXPECT_EQ(env_or(variable, ""), "/somewhere/earlier") << "untouched when nothing was made";
    }
    // The destructor runs after a failed make() too, and must not restore or unset a variable it
    // never changed.
    EXPECT_EQ(env_or(variable, ""), "/somewhere/earlier");
}
