// zqfactory: installs the factory settings databases and calibration file (the board install's step).
#include "factory.h"
#include "rootpath.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

void usage()
{
    std::printf("usage: zqfactory [--force] [DIR]\n"
                "\n"
                "Installs the factory files config.db (tables config and trigger), product_info.db\n"
                "(table info) and calibrationData.ini into DIR, by default /opt/vtx/config (inside\n"
                "$ZQCAM_ROOT when it is set). Existing files are left alone and nothing is installed,\n"
                "unless --force is given. Exit status 0 on success, 1 on failure, 2 on bad usage.\n");
}

} // namespace

int main(int argc, char **argv)
{
    bool force = false;
    std::string dir;
    // `--force` may stand anywhere. The first argument not starting with '-' is DIR. A second such
    // argument or an unknown option prints usage and exits with 2. `--help` exits with 0 as soon
    // as it is reached.
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) {
            usage();
            return 0;
        }
        if (!std::strcmp(argv[i], "--force")) {
            force = true;
        } else if (argv[i][0] != '-' && dir.empty()) {
            dir = argv[i];
        } else {
            usage();
            return 2;
        }
    }
    // When no DIR is given, the board's default folder is used.
    if (dir.empty())
        dir = boardPath("/opt/vtx/config");
    // installFactoryFiles has already logged the reason, so only the exit status is set here.
    if (installFactoryFiles(dir, force) != 0)
        return 1;
    std::printf("factory files installed in %s\n", dir.c_str());
    return 0;
}
