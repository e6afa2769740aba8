#include <gtest/gtest.h>
#include <sys/stat.h>

#include "../support/native/result_assert.h"
#include "../support/native/temp_tree.h"
#include "core/platform/files.h"

using namespace kl::platform;
using kltest::TempTree;

TEST(PlatformFiles, ReadTellsMissingFromUnreadable) {
    TempTree t;
    KL_ASSERT_OK(missing, read_file_if_present(t.path("none")));
    EXPECT_FALSE(missing.has_value());
    t.write("a", std::string("x\0y", 3));
    KL_ASSERT_OK(present, read_file_if_present(t.path("a")));
    EXPECT_EQ(present, std::string("x\0y", 3));
    t.dir("folder");  // exists, but reading it fails (even as root)
    auto unreadable = read_file_if_present(t.path("folder"));
    ASSERT_FALSE(unreadable);
    EXPECT_FALSE(unreadable.error().empty());
}

TEST(PlatformFiles, AtomicWriteReplacesWholeAndLeavesNoTemporaryFile) {
    TempTree t;
    t.write("f", "old text that is longer");
    ASSERT_TRUE(write_file_atomically(t.path("f"), "new"));
    EXPECT_EQ(kltest::read_file(t.path("f")), "new");
    auto failed = write_file_atomically(t.path("no-such-dir/f"), "x");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "No such file or directory");
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(t.root())) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"f"});
}

TEST(PlatformFiles, AppendLineAddsOneLineEachCall) {
    TempTree t;
    ASSERT_TRUE(append_line(t.path("log"), "一行目"));
    ASSERT_TRUE(append_line(t.path("log"), "second"));
    EXPECT_EQ(kltest::read_file(t.path("log")), "一行目\nsecond\n");
    EXPECT_FALSE(append_line(t.path("missing/log"), "x"));
}

TEST(PlatformFiles, TempScriptIsPrivateAndRunnable) {
    TempTree t;
    KL_ASSERT_OK(a, make_temp_script(t.root(), "run-", "#!/bin/sh\nexit 0\n"));
    KL_ASSERT_OK(b, make_temp_script(t.root(), "run-", ""));
    EXPECT_NE(a, b);
    EXPECT_EQ(a.parent_path(), t.root());
    EXPECT_TRUE(a.filename().string().starts_with("run-"));
    EXPECT_EQ(kltest::read_file(a), "#!/bin/sh\nexit 0\n");
    struct stat st {};
    ASSERT_EQ(::stat(a.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_FALSE(make_temp_script(t.path("missing"), "run-", "x"));
}
