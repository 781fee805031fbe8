// Test helper: one virtual-board card root with the factory settings and one vtxsysd serving it
// for a whole test program, with the camera's command channel opened once. A program registers it
// with ::testing::AddGlobalTestEnvironment(new VtxsysdBoard) and needs VTXSYSD_BIN defined.
#pragma once

#include "card_root.h"
#include "factory.h"
#include "test_process.h"
#include "vtxexec.h"
#include "wait.h"

#include <gtest/gtest.h>

#include <filesystem>

class VtxsysdBoard : public ::testing::Environment {
public:
    void SetUp() override
    {
        root = new CardRoot;
        ASSERT_EQ(installFactoryFiles(*root / "opt/vtx/config"), 0);
        server = spawnProcess({VTXSYSD_BIN}, *root / "vtxsysd.out");
        ASSERT_TRUE(eventually([] { return std::filesystem::exists(*root / "tmp/vtxSystemServerW"); }));
        vtxExecInit();
        ready();
    }
    void TearDown() override
    {
        finish();
        stopProcess(server);
        delete root;
    }
    static inline CardRoot *root = nullptr;
    static inline pid_t server = -1;

protected:
    // What a program adds once the channel is open, and takes down before vtxsysd stops.
    virtual void ready() {}
    virtual void finish() {}
};
