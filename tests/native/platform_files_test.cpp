/*
 * Runs the file helpers against a real file system, with a fresh temporary tree for each test. It
 * covers reading, whole-file replacement, appending, script creation, disk space reservation and
 * locking between processes. Failures come back as values that test false and may carry an error
 * text, so the tests check both the good path and a path that can't work, often one in a folder
 * that doesn't exist.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../support/native/result_assert.h"
#include "../support/native/temp_tree.h"
#include "core/platform/file_io.h"
#include "core/platform/file_lock.h"
#include "core/platform/files.h"

using namespace kl::platform;
using kltest::TempTree;

// There are three outcomes: a missing file is a success with an empty optional, a readable one
// gives its bytes, and anything that exists but can't be read is an error.
TEST(PlatformFiles, ReadTellsMissingFromUnreadable) {
    TempTree t;
    KL_ASSERT_OK(missing, read_file_if_present(t.path("none")));
    EXPECT_FALSE(missing.has_value());
    // The explicit length 3 is needed because the zero byte would otherwise end the string after
    // "x".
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
    // The old text is longer than the new one, so overwriting in place without truncating would
    // leave a visible tail.
    t.write("f", "old text that is longer");
    ASSERT_TRUE(write_file_atomically(t.path("f"), "new"));
    EXPECT_EQ(kltest::read_file(t.path("f")), "new");
    auto failed = write_file_atomically(t.path("no-such-dir/f"), "x");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "No such file or directory");
    std::vector<std::string> names;
    // Listed after both a successful and a failed write, so a leftover from either would show up
    // beside "f".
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
    // The mask strips the file type bits and leaves the permissions: everything for the owner,
    // nothing for group or others.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_FALSE(make_temp_script(t.path("missing"), "run-", "x"));
}

TEST(PlatformFiles, ReservedSpaceIsAllocatedAndTooMuchIsAnError) {
    TempTree t;
    KL_ASSERT_OK(f, WritableFile::open_or_create(t.path("big.bin")));
    ASSERT_TRUE(f.write_at(0, "kept", 4));
    // The braced list is evaluated left to right, so the length is set before the space is
    // reserved. 4 << 20 is 4194304 bytes.
    for (auto s : {f.set_length(4 << 20), f.reserve(4 << 20)}) ASSERT_TRUE(s) << s.error();
    struct stat st {};
    ASSERT_EQ(::stat(t.path("big.bin").c_str(), &st), 0);
    // st_blocks counts units of 512 bytes, so at least 8192 of them are expected.
    EXPECT_GE(static_cast<std::uint64_t>(st.st_blocks) * 512, 4u << 20) << "allocated, not a sparse file";
    EXPECT_EQ(read_file_if_present(t.path("big.bin")).value()->substr(0, 4), "kept");
    // More than any disk holds: said at once.
    EXPECT_FALSE(f.reserve(std::uint64_t(1) << 62));
}

TEST(PlatformFiles, TryLockSaysBusyWhileAnotherProcessHoldsIt) {
    TempTree t;
    auto path = t.path("x.lock");
    KL_ASSERT_OK(mine, FileLock::try_acquire(path));
    ASSERT_TRUE(mine.has_value());
    // Another process: a child that tries the same file.
    pid_t child = ::fork();
    // The child leaves through _exit, so it runs no destructors and none of the remaining tests.
    // It reports 0 only if the call succeeded with an empty optional: a held lock is not an error.
    if (child == 0) {
        auto other = FileLock::try_acquire(path);
        ::_exit(other && !other->has_value() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child took a held lock";
    // Released only after waitpid has returned, so the lock was held during the child's whole
    // attempt.
    mine.reset();
    KL_ASSERT_OK(again, FileLock::try_acquire(path));
    EXPECT_TRUE(again.has_value());
    EXPECT_FALSE(FileLock::try_acquire(t.path("no/such/folder/x.lock")));
}
