// Page paths and file tests, without a display.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "desktop/shell_helpers.h"
#include "support/temp_dir.h"
#include "foundation/process_helpers.h"

namespace {

// The same anchor goes to html_path_module_dir and to html_page_path, so the page is looked up in
// the folder that the first call reports.
const char anchor[] = __FILE__;

TEST(shell_helpers, html_page_path_finds_pages_beside_the_executable) {
    const std::string folder = shared::html_path_module_dir(anchor).folder;
    ASSERT_FALSE(folder.empty());
    // The process id in the page name keeps parallel runs from sharing one file. Until the file is
    // written, html_page_path gives "".
    const std::string page = "html/desktop-test-" + std::to_string(getpid()) + ".html";
    const std::filesystem::path file = std::filesystem::path(folder) / page;
    EXPECT_EQ(shared::html_page_path(anchor, page), "");

    std::filesystem::create_directories(file.parent_path());
    test::write_file(file.string(), "<html></html>");
    EXPECT_EQ(shared::html_page_path(anchor, page), folder + "/" + page);
    EXPECT_TRUE(std::filesystem::path(shared::html_page_path(anchor, page)).is_absolute());
    std::filesystem::remove(file);
    std::error_code ec;
    // The error_code overload keeps remove from throwing when the html folder still holds other
    // files. After removal the lookup must give "" again.
    std::filesystem::remove(file.parent_path(), ec);  // only when empty
    EXPECT_EQ(shared::html_page_path(anchor, page), "");
}

// file_exists follows symlinks. A link to a real file counts. A dangling link, a directory, a
// missing path and "" do not.
TEST(shell_helpers, file_exists_is_true_for_files_only) {
    test::temp_dir_t dir;
    test::write_file(dir.file("a.txt"), "x");
    std::filesystem::create_symlink(dir.file("a.txt"), dir.file("link"));
    std::filesystem::create_symlink(dir.file("gone"), dir.file("dangling"));
    EXPECT_TRUE(shared::file_exists(dir.file("a.txt")));
    EXPECT_TRUE(shared::file_exists(dir.file("link")));
    EXPECT_FALSE(shared::file_exists(dir.file("dangling")));
    EXPECT_FALSE(shared::file_exists(dir.path().string()));
    EXPECT_FALSE(shared::file_exists(dir.file("missing")));
    EXPECT_FALSE(shared::file_exists(""));
}

}  // namespace
