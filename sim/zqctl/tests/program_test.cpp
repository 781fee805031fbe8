// The zqctl program itself against the fake camera: exit statuses, the one JSON object on standard
// output, messages on standard error, and the root taken from ZQCAM_ROOT.
#include "fake_camera.h"
#include "test_process.h"
#include "test_root.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/wait.h>

namespace {

struct Outcome {
    int status;
    std::string out, err;
};

// Runs zqctl with `args` (shell words), standard output and error kept apart.
Outcome zqctl(const TestRoot &tmp, const std::string &args)
{
    const std::string out = tmp / "zqctl.out", err = tmp / "zqctl.err";
    int st = std::system((std::string(ZQCTL_BIN) + " " + args + " >" + out + " 2>" + err).c_str());
    return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, slurpFile(out), slurpFile(err)};
}

TEST(ZqctlProgram, ExitStatusesAndJsonOnStandardOutput)
{
    TestRoot tmp; // also sets ZQCAM_ROOT, which the program inherits
    FakeCamera cam;
    cam.writePortsFile(tmp.path());

    Outcome r = zqctl(tmp, "--json bands");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              R"({"command":"bands","ok":true,"bands_nm":[450,555,660,720,750,840]})"
              "\n");
    EXPECT_EQ(r.err, "");

    r = zqctl(tmp, "--root " + tmp.path() + " trigger timer 2");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "trigger: timer, every 2 s, no minimum height\n");

    cam.setResult(32, 0);
    r = zqctl(tmp, "--json shoot");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out.rfind(R"({"command":"shoot","ok":false,"error":"refused")", 0), 0u) << r.out;
    EXPECT_NE(r.err.find("refused"), std::string::npos) << r.err;

    cam.setMuted(3, true);
    r = zqctl(tmp, "--timeout 0.3 storage");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("no answer"), std::string::npos) << r.err;

    r = zqctl(tmp, "--root " + (tmp / "elsewhere") + " bands");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("no ports file"), std::string::npos) << r.err;

    r = zqctl(tmp, "frobnicate");
    EXPECT_EQ(r.status, 64);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("unknown command 'frobnicate'"), std::string::npos) << r.err;

    r = zqctl(tmp, "--help");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("greyboard-ref"), std::string::npos);

    // The program is a controller, not the camera: it leaves the camera's card alone.
    EXPECT_FALSE(std::filesystem::exists(tmp / "run/media/mmcblk0p1"));
}

} // namespace
