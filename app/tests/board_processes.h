// A whole virtual board for end-to-end tests: zqsim's board with the aircraft, vtxsysd and zqcamd
// as separate processes on a fresh root, zqctl run against it as a controller would be, and the
// settings database read as a user with sqlite3 would.
#pragma once

#include "test_process.h"
#include "test_root.h"
#include "wait.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

struct CtlReply {
    int status = -1;
    std::string out; // standard output and error together
};

class BoardProcesses : public ::testing::Test {
protected:
    TestRoot root;
    std::vector<pid_t> procs; // the camera last

    void SetUp() override
    {
        using namespace std::chrono_literals;
        namespace fs = std::filesystem;
        ASSERT_EQ(std::system((std::string(ZQSIM_BIN) + " init " + root.path() + " --force >/dev/null").c_str()), 0);
        procs.push_back(spawnProcess({ZQSIM_BIN, "board", root.path()}, root / "board.out"));
        procs.push_back(spawnProcess({VTXSYSD_BIN}, root / "vtxsysd.out"));
        ASSERT_TRUE(eventually([&] { return fs::exists(root / "run/board/ports"); }, 20s)) << slurp("board.out");
        startCamera();
    }
    void TearDown() override
    {
        for (auto it = procs.rbegin(); it != procs.rend(); ++it)
            EXPECT_EQ(stopProcess(*it), 0) << "process " << *it << "\n" << slurp("zqcamd.out");
        std::string text = slurp("zqcamd.out");
        EXPECT_EQ(text.find("Sanitizer"), std::string::npos) << text;
    }

    // Starts the camera (again) and waits until its command channel answers.
    void startCamera()
    {
        using namespace std::chrono_literals;
        procs.push_back(spawnProcess({ZQCAMD_BIN}, root / "zqcamd.out"));
        // The camera's command channel listens about 3 s after the SDK came up.
        ASSERT_TRUE(eventually([&] { return zqctl("bands").status == 0; }, 60s)) << slurp("zqcamd.out");
    }
    // Stops the camera cleanly; false when it did not end well.
    bool stopCamera()
    {
        const pid_t pid = procs.back();
        procs.pop_back();
        return stopProcess(pid) == 0;
    }

    std::string slurp(const std::string &name) const { return slurpFile(root / name); }
    CtlReply zqctl(const std::string &args) const
    {
        CtlReply r;
        std::string cmd = std::string(ZQCTL_BIN) + " --root " + root.path() + " " + args + " 2>&1; echo \"#$?\"";
        std::string out = commandOutput(cmd);
        std::size_t hash = out.rfind('#');
        r.out = out.substr(0, hash);
        r.status = hash == std::string::npos ? -1 : std::atoi(out.c_str() + hash + 1);
        return r;
    }
    std::string setting(const std::string &table, const std::string &item) const
    {
        std::string out = commandOutput("sqlite3 " + (root / "opt/vtx/config/config.db") + " \"select value from " +
                                        table + " where item='" + item + "'\"");
        while (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out;
    }
    pid_t camera() const { return procs.back(); }
};
