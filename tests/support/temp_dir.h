// A temporary folder removed with everything in it when the test ends.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace test {

class temp_dir_t {
public:
    temp_dir_t() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "veltrano-test-XXXXXX").string();
        // mkdtemp replaces the X's in place and creates the folder; on failure path_ is empty and
        // file() gives a bare relative name.
        char* p = mkdtemp(tmpl.data());
        path_ = p != nullptr ? p : "";
    }
    ~temp_dir_t() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    // Not copyable, so no two objects remove the same folder.
    temp_dir_t(const temp_dir_t&) = delete;
    temp_dir_t& operator=(const temp_dir_t&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

inline std::string read_file(const std::string& path) {
    // A file that cannot be opened yields an empty string.
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void write_file(const std::string& path, const std::string& text) {
    // Parent folders are created first; trunc replaces any earlier content.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Sets an environment variable for the life of the object.
class scoped_env_t {
public:
    scoped_env_t(const char* name, const std::string& value) : name_(name) {
        // The old value is copied before setenv, which may replace the string getenv pointed at;
        // the destructor restores it, or unsets a name that was absent.
        const char* old = getenv(name);
        had_ = old != nullptr;
        if (had_) old_ = old;
        setenv(name, value.c_str(), 1);
    }
    ~scoped_env_t() {
        if (had_)
            setenv(name_.c_str(), old_.c_str(), 1);
        else
            unsetenv(name_.c_str());
    }
    scoped_env_t(const scoped_env_t&) = delete;
    scoped_env_t& operator=(const scoped_env_t&) = delete;

private:
    std::string name_;
    std::string old_;
    bool had_ = false;
};

}  // namespace test
