// A throw-away virtual-board root for one test: made under /tmp, set as ZQCAM_ROOT, removed after.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

class TestRoot {
public:
    TestRoot()
    {
        // mkdtemp rewrites the six X's in place, so the template has to be a writable array rather
        // than a string literal.
        char tmpl[] = "/tmp/zqcam-test-XXXXXX";
        path_ = ::mkdtemp(tmpl);
        ::setenv("ZQCAM_ROOT", path_.c_str(), 1);
    }
    ~TestRoot()
    {
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::filesystem::remove_all(path_, ec);
        ::unsetenv("ZQCAM_ROOT");
    }
    // A copy would remove the same directory a second time when destroyed.
    TestRoot(const TestRoot &) = delete;
    TestRoot &operator=(const TestRoot &) = delete;

    const std::string &path() const { return path_; }
    std::string operator/(const std::string &rel) const { return path_ + "/" + rel; }
    void mkdirs(const std::string &rel) const { std::filesystem::create_directories(path_ + "/" + rel); }

private:
    std::string path_;
};
