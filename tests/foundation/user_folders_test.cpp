// The user's folders: where they are found, and that the files they are
// found in can neither hold nor grow the start.
#include <gtest/gtest.h>

#include "foundation/config.h"
#include "foundation/user_folders.h"
#include "support/captured_log.h"
#include "support/odd_files.h"
#include "support/recording_presenter.h"
#include "support/temp_dir.h"

namespace {

// A home folder of its own, "user-dirs.dirs" in its ".config", no
// documents folder from the environment (an empty value is passed over).
class user_folders : public ::testing::Test {
protected:
    std::string user_dirs() const { return home.file(".config/user-dirs.dirs"); }

    test::temp_dir_t home;
    test::scoped_env_t home_env{"HOME", home.path().string()};
    test::scoped_env_t config_env{"XDG_CONFIG_HOME", home.file(".config")};
    test::scoped_env_t docs_env{"XDG_DOCUMENTS_DIR", ""};
};

TEST_F(user_folders, the_documents_folder_follows_xdg_and_falls_back_to_home) {
    EXPECT_EQ(shared::user_documents_folder(), home.file("Documents"));
    test::write_file(user_dirs(), "# comment\nXDG_MUSIC_DIR=\"$HOME/Musik\"\nXDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n");
    EXPECT_EQ(shared::user_documents_folder(), home.file("Dokumente"));
    test::write_file(user_dirs(), "XDG_DOCUMENTS_DIR=\"relative\"\n");
    EXPECT_EQ(shared::user_documents_folder(), home.file("Documents"));
    {
        // Another XDG_CONFIG_HOME: its user-dirs.dirs counts.
        test::scoped_env_t other("XDG_CONFIG_HOME", home.file("elsewhere"));
        test::write_file(home.file("elsewhere/user-dirs.dirs"), "XDG_DOCUMENTS_DIR=\"/srv/shared docs\"\n");
        EXPECT_EQ(shared::user_documents_folder(), "/srv/shared docs");
    }
    test::scoped_env_t d("XDG_DOCUMENTS_DIR", "/srv/docs");
    EXPECT_EQ(shared::user_documents_folder(), "/srv/docs");
}

TEST_F(user_folders, the_application_folder_is_in_the_home_config_folder) {
    EXPECT_EQ(shared::user_app_data_folder(), home.file(".config"));
    EXPECT_EQ(app_data_folder(app_identifier), home.file(".config/") + app_identifier + "/");
    {
        // Where the program has always kept its files, whatever XDG_CONFIG_HOME says.
        test::scoped_env_t other("XDG_CONFIG_HOME", home.file("elsewhere"));
        EXPECT_EQ(shared::user_app_data_folder(), home.file(".config"));
    }
    test::scoped_env_t relative("HOME", "not/absolute");
    EXPECT_EQ(shared::user_home_folder().front(), '/');
}

// Both folders are asked for before any window: a user-dirs.dirs of the
// wrong kind or size must neither hold the start (a named pipe held it for
// good) nor grow it without end (a link to /dev/zero did), and the folders
// come out as without the file.
TEST_F(user_folders, an_odd_user_dirs_file_neither_holds_nor_grows_the_start) {
    const std::string app = home.file(".config/") + app_identifier + "/";
    for (const auto& c : test::odd_file_cases()) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(test::make_odd_file(user_dirs(), c.kind));
        test::captured_log_t log;
        test::scoped_presenter_t presenter;
        EXPECT_EQ(app_data_folder(app_identifier), app);
        EXPECT_EQ(config_t::read_from_file(app_identifier).lgr_file_folder, app + "Logs/");
        EXPECT_TRUE(presenter.p->shown.empty());
        EXPECT_EQ(shared::user_documents_folder(), home.file("Documents"));
        const std::string why = c.kind == test::odd_file_e::oversize ? "it is larger than 4194304 bytes"
                                                                      : "it is not a regular file";
        EXPECT_EQ(log.count("user_documents_folder - " + user_dirs() + " is not read: " + why), 1u) << log.text();
    }
}

}  // namespace
