/*
 * Exercises the process-level helpers: a scoped guard over robust process-shared mutexes, the
 * splitting of module paths, and the lookup of the module that holds a given address. It also
 * covers the creation of non-blocking pipe pairs and the search for the data folder and window
 * icon next to the executable. Mutex state is probed from short-lived threads, so each check sees
 * the lock as a party other than the guard's thread would. The folder and icon searches run on a
 * temporary prefix that each case fills with small files, so only the presence and kind of each
 * path matter.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include "foundation/process_helpers.h"
#include "support/temp_dir.h"

namespace {

// A robust, process-shared mutex as the shared-memory users make them.
struct robust_mutex_t {
    pthread_mutex_t m;
    // Robustness means that if the owner ends while holding the mutex, the next locker is told so
    // and can take it over.
    robust_mutex_t() {
        pthread_mutexattr_t a;
        pthread_mutexattr_init(&a);
        pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
        pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
        // The attribute object can be destroyed right after init; the mutex keeps the settings it
        // was made with.
        pthread_mutex_init(&m, &a);
        pthread_mutexattr_destroy(&a);
    }
    ~robust_mutex_t() { pthread_mutex_destroy(&m); }
    bool held_by_someone() {
        // A trylock that succeeds is undone at once, so probing never leaves the mutex held; only
        // EBUSY counts as held, and any other result reads as not held.
        const int rc = pthread_mutex_trylock(&m);
        if (rc == 0) pthread_mutex_unlock(&m);
        return rc == EBUSY;
    }
};

// Each probe runs on its own thread and is joined at once, so it sees the lock from outside the
// thread holding the guards; leaving the inner scope must free b while a stays held.
TEST(win_mutex_guard, holds_for_its_scope_and_nests) {
    robust_mutex_t a, b;
    {
        shared::win_mutex_guard_t ga(&a.m);
        EXPECT_TRUE(ga.owns());
        std::thread([&] { EXPECT_TRUE(a.held_by_someone()); }).join();
        {
            shared::win_mutex_guard_t gb(&b.m);
            std::thread([&] { EXPECT_TRUE(b.held_by_someone()); }).join();
        }
        std::thread([&] {
            EXPECT_FALSE(b.held_by_someone());
            EXPECT_TRUE(a.held_by_someone());
        }).join();
    }
    std::thread([&] { EXPECT_FALSE(a.held_by_someone()); }).join();
    // A null mutex gives a guard that owns nothing.
    shared::win_mutex_guard_t none(nullptr);
    EXPECT_FALSE(none.owns());
}

TEST(win_mutex_guard, takes_over_from_a_dead_owner_and_leaves_the_mutex_usable) {
    robust_mutex_t r;
    // The helper thread exits without unlocking, so the next locker of this robust mutex gets
    // EOWNERDEAD.
    std::thread([&] { pthread_mutex_lock(&r.m); }).join();  // ends holding it
    {
        // The guard has to take the lock despite EOWNERDEAD. The later lock succeeds only if the
        // mutex was marked consistent before release, because POSIX otherwise makes every later
        // lock fail with ENOTRECOVERABLE.
        shared::win_mutex_guard_t g(&r.m);
        EXPECT_TRUE(g.owns());
    }
    // Still usable afterwards (not "not recoverable").
    EXPECT_EQ(pthread_mutex_lock(&r.m), 0);
    pthread_mutex_unlock(&r.m);
}

// The folder is everything before the last slash, and the extension runs from the last dot of the
// final component. The stem lies between them, and a path with no slash at all gives three empty
// parts.
TEST(module_path, split_table) {
    struct case_t {
        const char* path;
        const char* folder;
        const char* stem;
        const char* ext;
    };
    const case_t cases[] = {
        {"/opt/veltrano/veltrano.bin", "/opt/veltrano", "veltrano", ".bin"},
        {"/opt/v1.2/veltrano", "/opt/v1.2", "veltrano", ""},  // the dot is in the folder
        {"/usr/lib/libx.so.6", "/usr/lib", "libx.so", ".6"},
        {"/veltrano", "", "veltrano", ""},
        {"/a/.hidden", "/a", "", ".hidden"},
        {"veltrano", "", "", ""},  // in no folder
    };
    for (const case_t& c : cases) {
        const shared::module_path_t m = shared::split_module_path(c.path);
        EXPECT_EQ(m.folder, c.folder) << c.path;
        EXPECT_EQ(m.stem, c.stem) << c.path;
        EXPECT_EQ(m.extension, c.ext) << c.path;
    }
}

TEST(module_path, executable_and_library) {
    char buf[4096];
    // readlink does not add a terminating NUL, so the string is built from the returned length n.
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
    ASSERT_GT(n, 0);
    const shared::module_path_t expected = shared::split_module_path(std::string(buf, static_cast<size_t>(n)));
    // Given an address, the helper splits the path of the module that contains it. __FILE__ is a
    // literal stored in the test executable, so the result must match /proc/self/exe.
    const shared::module_path_t exe = shared::html_path_module_dir(__FILE__);
    EXPECT_EQ(exe.folder, expected.folder);
    EXPECT_EQ(exe.stem, "test_foundation");
    EXPECT_EQ(exe.extension, "");
    // An OpenSSL function lies in the shared crypto library, so that library's file name is split
    // at its last dot into stem and extension.
    const shared::module_path_t lib = shared::html_path_module_dir(reinterpret_cast<const char*>(&EVP_sha256));
    EXPECT_EQ(lib.stem, "libcrypto.so") << lib.folder;
    EXPECT_EQ(lib.extension, ".3");
    EXPECT_FALSE(lib.folder.empty());
}

TEST(pipe_pair, connected_one_way_non_blocking) {
    shared::unique_fd_t r, w;
    // The requested size is a minimum, and the kernel may round it up; hence the lower bound on
    // F_GETPIPE_SZ below.
    ASSERT_TRUE(shared::create_pipe_overlapped(r, w, 128 * 1024));
    ASSERT_TRUE(r && w);
    for (int fd : {r.get(), w.get()}) {
        EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
        EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    }
    EXPECT_GE(fcntl(w.get(), F_GETPIPE_SZ), 128 * 1024);
    char c;
    // A read on the empty non-blocking pipe fails with EAGAIN instead of waiting.
    EXPECT_EQ(read(r.get(), &c, 1), -1);
    EXPECT_EQ(errno, EAGAIN);
    ASSERT_EQ(write(w.get(), "hi", 2), 2);
    char got[2];
    ASSERT_EQ(read(r.get(), got, 2), 2);
    EXPECT_EQ(std::string(got, 2), "hi");
    EXPECT_EQ(write(r.get(), "x", 1), -1);  // one way

    // A second pair is independent; closing the write end ends the read end.
    shared::unique_fd_t r2, w2;
    // A requested size of 0 is accepted as well.
    ASSERT_TRUE(shared::create_pipe_overlapped(r2, w2, 0));
    w2.reset();
    // Once its only write end is closed, a read returns 0 (end of file) rather than EAGAIN.
    EXPECT_EQ(read(r2.get(), &c, 1), 0);
    // The first pair still carries data after the second pair's write end is gone.
    ASSERT_EQ(write(w.get(), "z", 1), 1);
    EXPECT_EQ(read(r.get(), &c, 1), 1);
}

// The executable lies in <prefix>/bin: the build tree keeps the pages and the
// icon beside it, an installation under <prefix>/share.
TEST(find_data_folder, takes_the_build_tree_first_then_the_installed_place) {
    struct case_t {
        const char* name;
        std::vector<const char*> files;  // under the prefix
        const char* folder;              // expected, under the prefix; "" for none
        bool installed;
    };
    // The search is given <prefix>/bin. A hit needs an html directory, either in bin itself or in
    // the one fixed subfolder of share, so a plain file named html or a differently named share
    // subfolder is passed over.
    const case_t cases[] = {
        {"build tree", {"bin/html/standalone.html"}, "bin", false},
        {"installed", {"share/veltrano/html/standalone.html"}, "share/veltrano", true},
        {"both: the build tree wins", {"bin/html/a.html", "share/veltrano/html/a.html"}, "bin", false},
        {"neither", {"bin/veltrano.png"}, "", false},
        // A file named html is not the pages' folder.
        {"html is a file", {"bin/html", "share/veltrano/html/a.html"}, "share/veltrano", true},
        {"installed under another name", {"share/other/html/a.html"}, "", false},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        test::temp_dir_t prefix;
        // bin is made even when no case file lies in it, because the search starts from that
        // folder.
        std::filesystem::create_directories(prefix.path() / "bin");
        for (const char* f : c.files) test::write_file(prefix.file(f), "x");
        const shared::data_folder_t found = shared::find_data_folder(prefix.file("bin"));
        // An empty expected folder means the search must return an empty string.
        EXPECT_EQ(found.folder, *c.folder ? prefix.file(c.folder) : std::string());
        EXPECT_EQ(found.installed, c.installed);
    }
    // An empty executable folder yields no data folder.
    EXPECT_EQ(shared::find_data_folder("").folder, "");
}

TEST(find_window_icon, takes_the_icon_beside_the_executable_then_the_icon_theme) {
    // Only this 256x256 PNG of the hicolor theme counts as an installed icon; a 48x48 PNG or the
    // scalable SVG alone yields nothing.
    const char* theme_icon = "share/icons/hicolor/256x256/apps/veltrano.png";
    struct case_t {
        const char* name;
        std::vector<const char*> files;
        const char* icon;
    };
    const case_t cases[] = {
        {"build tree", {"bin/veltrano.png", theme_icon}, "bin/veltrano.png"},
        {"installed", {theme_icon, "share/icons/hicolor/scalable/apps/veltrano.svg"}, theme_icon},
        {"neither", {"share/icons/hicolor/48x48/apps/veltrano.png"}, ""},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        test::temp_dir_t prefix;
        std::filesystem::create_directories(prefix.path() / "bin");
        for (const char* f : c.files) test::write_file(prefix.file(f), "x");
        // The icon beside the executable wins even when the theme icon exists too.
        EXPECT_EQ(shared::find_window_icon(prefix.file("bin")), *c.icon ? prefix.file(c.icon) : std::string());
    }
}

}  // namespace
