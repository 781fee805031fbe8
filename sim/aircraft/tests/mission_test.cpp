// Mission text: a file using every command, the default survey, and each kind of bad line with
// the error it must give.
#include "mission.h"

#include "test_root.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

const char *kGoodMission = R"(# every command once, with comments and blank lines
home -33.8688 151.2093 58.5   # Sydney

wait 2.5
takeoff 60
speed 10
turn 12
survey -50 100 250 90 30 45
height 100
waypoint 10 -20
turn 0
waypoint 10 20
land 1.5
wait 1
)";

TEST(MissionParse, ReadsEveryCommandWithItsDefaults)
{
    Mission m;
    std::string error;
    // parseMission returns 0 on success and -1 with a message in `error` otherwise.
    ASSERT_EQ(parseMission(kGoodMission, m, error), 0) << error;
    EXPECT_DOUBLE_EQ(m.homeLatitudeDeg, -33.8688);
    EXPECT_DOUBLE_EQ(m.homeLongitudeDeg, 151.2093);
    EXPECT_DOUBLE_EQ(m.homeAltitudeM, 58.5);
    using K = MissionStepKind;
    // `home` fills the Mission's home fields and is not a step, so the 12 commands give 11 steps.
    const std::vector<K> kinds = {K::Wait,     K::TakeOff, K::Speed,    K::Turn, K::Survey, K::Height,
                                  K::Waypoint, K::Turn,    K::Waypoint, K::Land, K::Wait};
    ASSERT_EQ(m.steps.size(), kinds.size());
    for (std::size_t i = 0; i < kinds.size(); ++i)
        EXPECT_EQ(m.steps[i].kind, kinds[i]) << i;

    EXPECT_DOUBLE_EQ(m.steps[0].seconds, 2.5);
    EXPECT_EQ(m.steps[0].sourceLine, 4);
    EXPECT_DOUBLE_EQ(m.steps[1].heightM, 60);
    // takeoff was given only a height, so the parser fills in a climb rate of 3.0.
    EXPECT_DOUBLE_EQ(m.steps[1].rateMps, 3.0) << "default climb rate";
    EXPECT_DOUBLE_EQ(m.steps[2].speedMps, 10);
    EXPECT_DOUBLE_EQ(m.steps[3].radiusM, 12);
    const MissionStep &s = m.steps[4];
    EXPECT_DOUBLE_EQ(s.eastM, -50);
    EXPECT_DOUBLE_EQ(s.northM, 100);
    EXPECT_DOUBLE_EQ(s.lengthM, 250);
    EXPECT_DOUBLE_EQ(s.widthM, 90);
    EXPECT_DOUBLE_EQ(s.spacingM, 30);
    EXPECT_DOUBLE_EQ(s.headingDeg, 45);
    // A 90 m width at 30 m spacing gives 90/30 + 1 = 4 parallel lines.
    EXPECT_EQ(surveyLineCount(s), 4);
    EXPECT_DOUBLE_EQ(m.steps[5].heightM, 100);
    EXPECT_DOUBLE_EQ(m.steps[6].eastM, 10);
    EXPECT_DOUBLE_EQ(m.steps[6].northM, -20);
    EXPECT_DOUBLE_EQ(m.steps[9].rateMps, 1.5);
}

TEST(MissionParse, LandWithoutRateDescendsAtTheDefault)
{
    Mission m;
    std::string error;
    // takeoff's optional second number sets its rate to 2; a bare `land` must come out with 2.0.
    ASSERT_EQ(parseMission("home 1 2 3\ntakeoff 10 2\nland\n", m, error), 0) << error;
    EXPECT_DOUBLE_EQ(m.steps[0].rateMps, 2);
    EXPECT_DOUBLE_EQ(m.steps[1].rateMps, 2.0);
}

TEST(MissionParse, SurveyLineCountFollowsWidthAndSpacing)
{
    const struct {
        double width, spacing;
        int lines;
    } cases[] = {{120, 40, 4}, {119.9, 40, 3}, {0, 40, 1}, {0.3, 0.1, 4}, {39.9, 40, 1}};
    for (const auto &c : cases) {
        MissionStep s;
        s.kind = MissionStepKind::Survey;
        s.widthM = c.width;
        s.spacingM = c.spacing;
        EXPECT_EQ(surveyLineCount(s), c.lines) << c.width << " / " << c.spacing;
    }
}

TEST(MissionParse, DefaultSurveyIsAValidMission)
{
    Mission m;
    std::string error;
    // The default text must parse, and defaultMission must match it in step count and home
    // latitude.
    ASSERT_EQ(parseMission(defaultMissionText(), m, error), 0) << error;
    const Mission d = defaultMission();
    EXPECT_EQ(d.steps.size(), m.steps.size());
    EXPECT_DOUBLE_EQ(d.homeLatitudeDeg, m.homeLatitudeDeg);
    int surveys = 0;
    for (const auto &s : d.steps)
        if (s.kind == MissionStepKind::Survey) {
            ++surveys;
            EXPECT_GE(surveyLineCount(s), 3);
            EXPECT_LE(surveyLineCount(s), 4);
        }
    EXPECT_EQ(surveys, 1);
}

// Each case replaces line 4 of a sound mission (or gives a whole text) and names the error.
TEST(MissionParse, BadLinesGiveAClearError)
{
    const char *head = "home 47 8 400\nwait 1\ntakeoff 50\n";
    const char *tail = "\nland\n";
    const struct {
        const char *line;
        const char *error;
    } cases[] = {
        {"fly 10 10", "line 4: unknown command 'fly'"},
        {"speed", "line 4: speed takes MPS"},
        {"speed 5 6", "line 4: speed takes MPS"},
        {"speed fast", "line 4: 'fast' is not a number"},
        {"speed 5m", "line 4: '5m' is not a number"},
        {"speed nan", "line 4: 'nan' is not a number"},
        {"speed inf", "line 4: 'inf' is not a number"},
        {"speed 0", "line 4: speed must be in (0, 25]"},
        {"speed 30", "line 4: speed must be in (0, 25]"},
        {"height -5", "line 4: height must be in (0, 500]"},
        {"turn -1", "line 4: radius must be in [0, 500]"},
        {"wait -1", "line 4: seconds must be in [0, 3600]"},
        {"waypoint 10", "line 4: waypoint takes EAST NORTH"},
        {"waypoint 30000 0", "line 4: offset must be in [-20000, 20000]"},
        {"survey 0 0 100 50 20", "line 4: survey takes EAST NORTH LENGTH WIDTH SPACING HEADING"},
        {"survey 0 0 0 50 20 0", "line 4: length must be in (0, 20000]"},
        {"survey 0 0 100 50 0 0", "line 4: spacing must be in (0, 20000]"},
        {"survey 0 0 100 50 20 400", "line 4: heading must be in [-360, 360]"},
        {"survey 0 0 100 10000 10 0", "line 4: survey has more than 200 lines"},
        {"land 0", "line 4: rate must be in (0, 10]"},
        {"land 2 3", "line 4: land takes [RATE]"},
        {"takeoff 20", "line 4: takeoff given twice"},
        {"home 47 8 400", "line 4: home given twice"},
        {"land\nwaypoint 1 1", "line 5: only wait may follow land"},
        {"land\nspeed 3", "line 5: only wait may follow land"},
        {"land", "line 5: land given twice"},
    };
    for (const auto &c : cases) {
        Mission m;
        std::string error;
        // The text is built fresh each time, so every case starts from the same sound head and
        // tail.
        EXPECT_EQ(parseMission(std::string(head) + c.line + tail, m, error), -1) << c.line;
        EXPECT_EQ(error, c.error) << c.line;
    }
}

TEST(MissionParse, MissingOrMisplacedPartsGiveAClearError)
{
    const struct {
        const char *text;
        const char *error;
    } cases[] = {
        {"takeoff 10\nland\n", "mission has no home line"},
        {"", "mission has no home line"},
        {"wait 1\nhome 1 2 3\n", "line 2: home must come before every other command"},
        {"home 1 2\n", "line 1: home takes LAT LON ALT"},
        {"home 91 2 3\n",
         "line 1: home latitude must be within 85 degrees, longitude within 180, altitude within 9000 m"},
        {"home 1 2 3\nwait 5\n", "mission has no takeoff line"},
        {"home 1 2 3\ntakeoff 10\nwaypoint 5 5\n", "mission has no land line"},
        {"home 1 2 3\nwaypoint 5 5\ntakeoff 10\nland\n", "line 2: aircraft must take off first"},
        {"home 1 2 3\nheight 20\n", "line 2: aircraft must take off first"},
        {"home 1 2 3\ntakeoff 10\nland\ntakeoff 10\n", "line 4: takeoff after land"},
    };
    for (const auto &c : cases) {
        Mission m;
        std::string error;
        // Order errors such as a waypoint before takeoff name their line instead of reporting the
        // mission as incomplete.
        EXPECT_EQ(parseMission(c.text, m, error), -1) << c.text;
        EXPECT_EQ(error, c.error) << c.text;
    }
}

// validateMission applies the same ordering rules to steps built in code; its error has no line
// prefix because the steps carry no source line.
TEST(MissionParse, ValidatesMissionsBuiltInCode)
{
    Mission m;
    MissionStep land;
    land.kind = MissionStepKind::Land;
    land.rateMps = 2;
    m.steps.push_back(land);
    std::string error;
    EXPECT_EQ(validateMission(m, error), -1);
    EXPECT_EQ(error, "aircraft must take off first");
}

TEST(MissionFile, LoadsAFileAndNamesItInErrors)
{
    // TestRoot provides a directory, and `/` joins a file name onto it as a string path.
    TestRoot dir;
    const std::string good = dir / "good.mission", bad = dir / "bad.mission";
    std::ofstream(good) << kGoodMission;
    std::ofstream(bad) << "home 1 2 3\nhover 5\n";
    Mission m;
    std::string error;
    EXPECT_EQ(loadMissionFile(good, m, error), 0) << error;
    // The same text as in ReadsEveryCommandWithItsDefaults, so the file load yields the same 11
    // steps.
    EXPECT_EQ(m.steps.size(), 11u);
    EXPECT_EQ(loadMissionFile(bad, m, error), -1);
    // Parse errors from a file are prefixed with its path and ": ".
    EXPECT_EQ(error, bad + ": line 2: unknown command 'hover'");
    EXPECT_EQ(loadMissionFile(dir / "missing.mission", m, error), -1);
    // An unreadable file gets its own message, with no line number.
    EXPECT_EQ(error, "cannot read mission file " + dir / "missing.mission");
}

} // namespace
