// The flight-truth records and the overlap distance the flight checks hold pictures to.
#include "flight_checks.h"
#include "flight_truth.h"
#include "test_root.h"

#include <gtest/gtest.h>

namespace {

// One whole record for capture 42 is written, then a torn line for capture 43 follows it in the
// same file. Reading back must give exactly one record, looked up by its capture number.
TEST(FlightTruth, RecordsRoundTripAndTornLinesAreRefused)
{
    TestRoot root;
    TruthRecord r;
    r.capture = 42;
    r.flightTimeS = 61.25;
    r.utcS = 1709812861.25;
    r.latitudeDeg = 47.3978133556;
    r.longitudeDeg = -8.5459377288;
    r.altitudeM = 568.0;
    r.heightM = 80.0;
    r.eastM = 25.95;
    r.northM = -7.934;
    r.speedMps = 9.0;
    r.climbMps = -2.5;
    r.surveyLine = 2;
    r.phase = "survey-line";
    r.skyWm2 = 500;
    std::string path = root / "truth.txt";
    std::FILE *f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    ASSERT_TRUE(writeTruthRecord(f, r));
    // No newline and missing fields, so this line must be refused rather than returned as a
    // partial record for capture 43.
    std::fputs("capture 43 time 61.5 utc 1709812861.5 lat 47.39", f); // the board stopped mid-line
    std::fclose(f);

    auto records = readTruthFile(path);
    ASSERT_EQ(records.size(), 1u);
    const TruthRecord &back = records.at(42);
    EXPECT_DOUBLE_EQ(back.flightTimeS, 61.25);
    EXPECT_NEAR(back.latitudeDeg, r.latitudeDeg, 1e-10);
    EXPECT_NEAR(back.longitudeDeg, r.longitudeDeg, 1e-10);
    // North is only checked to a millimetre, so its written form may be rounded there; latitude
    // and longitude must survive to 1e-10 degrees.
    EXPECT_NEAR(back.northM, r.northM, 1e-3);
    EXPECT_DOUBLE_EQ(back.climbMps, -2.5);
    EXPECT_EQ(back.surveyLine, 2);
    EXPECT_EQ(back.phase, "survey-line");
    EXPECT_DOUBLE_EQ(back.skyWm2, 500);
}

TEST(FlightChecks, OverlapDistanceIsTheCamerasRule)
{
    // Both expected values equal height × (1 − overlap) × about 0.6923: 100 × 0.2 × 0.6923 ≈
    // 13.846 and 30 × 0.25 × 0.6923 ≈ 5.192. Full overlap gives zero.
    EXPECT_NEAR(overlapDistance(100, 0.8), 13.846, 1e-3);
    EXPECT_NEAR(overlapDistance(30, 0.75), 5.192, 1e-3);
    EXPECT_DOUBLE_EQ(overlapDistance(80, 1.0), 0.0);
}

} // namespace
