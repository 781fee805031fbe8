// The flown timeline: straight survey lines at the set speed, smooth turns, velocity and attitude
// consistent with the positions, take-off and landing status, stops and hovering, GPS fix and time.
#include "flight.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace {

// Multiplies degrees into radians; dividing by it turns radians back into degrees.
constexpr double kDeg = std::numbers::pi / 180;

Mission parsed(const char *text)
{
    Mission m;
    std::string error;
    // A failed parse is reported through the error text, but the partly filled mission is still
    // returned.
    EXPECT_EQ(parseMission(text, m, error), 0) << error;
    return m;
}

// The first time in [from, to] at which `pred` holds, to 1 ns, found by a scan and a bisection;
// `to` when it never does.
template <typename Pred> double firstTime(const Flight &f, Pred pred, double from = 0, double to = -1)
{
    // A negative `to` means the whole flight.
    if (to < 0)
        to = f.duration();
    constexpr double step = 0.01;
    for (double t = from; t <= to; t += step) {
        if (!pred(f.stateAt(t)))
            continue;
        // The previous scan point, where `pred` failed, becomes the lower bound; it is clamped to
        // `from` for the first step.
        double lo = std::max(from, t - step), hi = t;
        // Only the first scan point can succeed with `lo` equal to `t`, so this returns `from`
        // itself when `pred` holds there.
        if (pred(f.stateAt(lo)))
            return lo;
        // Halving to 1 ns assumes `pred` flips once between the two scan points.
        while (hi - lo > 1e-9) {
            const double mid = (lo + hi) / 2;
            (pred(f.stateAt(mid)) ? hi : lo) = mid;
        }
        // `hi` is always a time at which `pred` held.
        return hi;
    }
    return to;
}

double horizontalDistance(const FlightState &a, const FlightState &b)
{
    return std::hypot(a.eastM - b.eastM, a.northM - b.northM);
}

double speedOf(const FlightState &s) { return std::hypot(s.velocityNorthMps, s.velocityEastMps); }

// The default survey: lines 40 m apart from (30, 20), 300 m long heading north, at 80 m and 9 m/s.
TEST(DefaultFlight, FliesEachSurveyLineStraightAtTheSetSpeed)
{
    const Flight f;
    ASSERT_TRUE(f.error().empty()) << f.error();
    for (int k = 0; k < 4; ++k) {
        // `in` is when line k begins and `out` the first moment after it when the aircraft is no
        // longer on line k.
        const double in = firstTime(f, [k](const FlightState &s) { return s.surveyLine == k; });
        const double out = firstTime(
            f, [k](const FlightState &s) { return s.surveyLine != k; }, in);
        const FlightState start = f.stateAt(in);
        EXPECT_NEAR(start.eastM, 30 + 40 * k, 1e-6) << k;
        // Even lines start in the south at 20 and fly north; odd ones start at 320 and fly south.
        EXPECT_NEAR(start.northM, k % 2 == 0 ? 20 : 320, 1e-6) << k;
        EXPECT_NEAR(f.stateAt(out).distanceFlownM - start.distanceFlownM, 300, 1e-6) << k;
        // 37 samples spread over the line, all strictly before `out`.
        for (int i = 0; i < 37; ++i) {
            const double t = in + (out - in) * i / 37;
            const FlightState s = f.stateAt(t);
            ASSERT_EQ(s.surveyLine, k);
            EXPECT_EQ(s.phase, FlightPhase::SurveyLine);
            EXPECT_NEAR(horizontalDistance(s, start), 9.0 * (t - in), 1e-6) << k << " at " << t;
            EXPECT_NEAR(s.eastM, start.eastM, 1e-9);
            EXPECT_NEAR(s.headingDeg, k % 2 == 0 ? 0 : 180, 1e-9);
            EXPECT_NEAR(speedOf(s), 9.0, 1e-9);
            EXPECT_NEAR(s.heightAboveHomeM, 80, 1e-9);
            // The height above home is exact; the absolute altitude is checked only to 5 cm.
            EXPECT_NEAR(s.altitudeM, 488 + 80, 0.05);
            EXPECT_NEAR(s.rollDeg, 0, 1e-9);
            EXPECT_LT(s.pitchDeg, -1) << "nose down against the drag";
        }
    }
    // Once landed, no survey line is active.
    EXPECT_EQ(f.stateAt(f.duration()).surveyLine, -1);
}

// Path: 10 m east, a quarter circle onto the first line, four 300 m lines joined by three half
// circles of 20 m, a quarter circle after the last line and 130 m west to home.
TEST(DefaultFlight, TotalLengthAndDuration)
{
    const Flight f;
    const double pi = std::numbers::pi;
    // The quarter circles have a 20 m radius, 10π each, and the half circles 20π each: about
    // 1611.3 m in all.
    const double expected = 10 + 10 * pi + 4 * 300 + 3 * 20 * pi + 10 * pi + 130;
    EXPECT_NEAR(f.pathLength(), expected, 1e-6);
    EXPECT_NEAR(f.stateAt(f.duration()).distanceFlownM, expected, 1e-6);
    // A few minutes: the horizontal path at 9 m/s, plus climbing, landing and the waits.
    EXPECT_GT(f.duration(), expected / 9 + 80 / 4.0 + 80 / 3.0);
    EXPECT_GT(f.duration(), 180);
    EXPECT_LT(f.duration(), 360);
}

TEST(DefaultFlight, HeadingAndPositionChangeContinuously)
{
    const Flight f;
    const double dt = 0.01;
    const double line0 = firstTime(f, [](const FlightState &s) { return s.surveyLine == 0; });
    const double turnStart = firstTime(
        f, [](const FlightState &s) { return s.surveyLine != 0; }, line0);
    const double turnEnd = firstTime(
        f, [](const FlightState &s) { return s.surveyLine == 1; }, turnStart);
    FlightState prev = f.stateAt(0);
    double turned = 0; // heading change summed through the turn after line 0
    for (double t = dt; t <= f.duration(); t += dt) {
        const FlightState s = f.stateAt(t);
        // `remainder` folds the wrap at 360: a change from 359 to 1 counts as 2, not −358.
        const double dh = std::remainder(s.headingDeg - prev.headingDeg, 360.0);
        // At most 0.45 degrees per 10 ms, that is 45 degrees a second; the 0.1 % covers rounding.
        ASSERT_LE(std::fabs(dh), 45 * dt * 1.001) << "at " << t; // the rotate rate bounds the turn rate too
        ASSERT_LE(horizontalDistance(s, prev), 9 * dt * 1.001) << "at " << t;
        ASSERT_LE(std::fabs(s.heightAboveHomeM - prev.heightAboveHomeM), 4 * dt * 1.001) << "at " << t;
        if (t > turnStart && t - dt < turnEnd)
            turned += dh;
        prev = s;
    }
    EXPECT_NEAR(turned, 180, 1) << "a right turn onto the line back";
}

TEST(DefaultFlight, VelocityMatchesTheChangeOfPosition)
{
    const Flight f;
    const double h = 1e-3;
    // A central difference over ±1 ms, sampled every 0.37 s so that samples fall in every phase.
    for (double t = h; t < f.duration() - h; t += 0.37) {
        const FlightState a = f.stateAt(t - h), s = f.stateAt(t), b = f.stateAt(t + h);
        EXPECT_NEAR((b.northM - a.northM) / (2 * h), s.velocityNorthMps, 0.02) << t;
        EXPECT_NEAR((b.eastM - a.eastM) / (2 * h), s.velocityEastMps, 0.02) << t;
        EXPECT_NEAR(-(b.heightAboveHomeM - a.heightAboveHomeM) / (2 * h), s.velocityDownMps, 0.02) << t;
        EXPECT_LE(speedOf(s), 9 + 1e-9);
        // Latitude and longitude are the same point as the local coordinates.
        const LocalPoint p = f.frame().toLocal({s.latitudeDeg, s.longitudeDeg, s.altitudeM});
        EXPECT_LT(std::hypot(p.eastM - s.eastM, p.northM - s.northM, p.upM - s.heightAboveHomeM), 1e-3) << t;
    }
}

// Read back with the flight-data conversion formulas, the quaternion gives the heading, pitch and
// roll; the aircraft banks into its turns.
TEST(DefaultFlight, AttitudeQuaternionCarriesHeadingPitchAndRoll)
{
    const Flight f;
    int banked = 0;
    for (double t = 0; t <= f.duration(); t += 0.25) {
        const FlightState s = f.stateAt(t);
        const auto [q0, q1, q2, q3] = s.attitude;
        EXPECT_NEAR(q0 * q0 + q1 * q1 + q2 * q2 + q3 * q3, 1, 1e-12);
        // Pitch, roll and yaw by the usual Z-Y-X conversion from a unit quaternion, turned into
        // degrees.
        const double pitch = std::asin(2 * (q0 * q2 - q1 * q3)) / kDeg;
        const double roll = std::atan2(2 * (q2 * q3 + q0 * q1), q0 * q0 - q1 * q1 - q2 * q2 + q3 * q3) / kDeg;
        const double yaw = std::atan2(2 * (q1 * q2 + q0 * q3), q0 * q0 + q1 * q1 - q2 * q2 - q3 * q3) / kDeg;
        // Compared modulo 360, so a yaw of −90 matches a heading of 270.
        EXPECT_NEAR(std::remainder(yaw - s.headingDeg, 360.0), 0, 1e-9) << t;
        EXPECT_NEAR(pitch, s.pitchDeg, 1e-9) << t;
        EXPECT_NEAR(roll, s.rollDeg, 1e-9) << t;
        const double turnRate = std::remainder(f.stateAt(t + 0.01).headingDeg - s.headingDeg, 360.0);
        // Only samples in the air, moving faster than 1 m/s and turning more than 0.1 degrees per
        // 10 ms, are checked.
        if (std::fabs(turnRate) > 0.1 && s.status == FLIGHT_STATUS_IN_AIR && speedOf(s) > 1) {
            EXPECT_EQ(s.rollDeg > 0, turnRate > 0) << "right turns bank right, at " << t;
            ++banked;
        }
    }
    EXPECT_GT(banked, 10);
    // The identity quaternion for zero angles, compared exactly.
    const Quaternion level = quaternionFromEuler(0, 0, 0);
    EXPECT_EQ(level.w, 1);
    EXPECT_EQ(level.x, 0);
    EXPECT_EQ(level.y, 0);
    EXPECT_EQ(level.z, 0);
}

TEST(DefaultFlight, StatusGoesStoppedOnGroundInAirOnGroundStopped)
{
    const Flight f;
    std::vector<FlightStatus> seen;
    std::vector<double> changes;
    for (double t = 0; t <= f.duration(); t += 0.01) {
        const FlightState s = f.stateAt(t);
        // Records each change of status and the first time it was seen.
        if (seen.empty() || seen.back() != s.status) {
            seen.push_back(s.status);
            changes.push_back(t);
        }
        // Whenever the aircraft is not in the air, it sits at home with no motion at all.
        if (s.status != FLIGHT_STATUS_IN_AIR) {
            ASSERT_EQ(s.heightAboveHomeM, 0) << t;
            ASSERT_EQ(speedOf(s), 0) << t;
            ASSERT_EQ(s.velocityDownMps, 0) << t;
            ASSERT_LT(std::hypot(s.eastM, s.northM), 1e-9) << t;
        }
    }
    const std::vector<FlightStatus> expected = {FLIGHT_STATUS_STOPPED, FLIGHT_STATUS_ON_GROUND, FLIGHT_STATUS_IN_AIR,
                                                FLIGHT_STATUS_ON_GROUND, FLIGHT_STATUS_STOPPED};
    ASSERT_EQ(seen, expected);
    // About 2 s pass between the motors starting on the ground and lift-off, and again between
    // touchdown and stopping.
    EXPECT_NEAR(changes[2] - changes[1], 2, 0.02) << "motors spin before lifting off";
    EXPECT_NEAR(changes[4] - changes[3], 2, 0.02) << "and after touching down";

    const FlightState lifting = f.stateAt(changes[2] + 1);
    EXPECT_EQ(lifting.phase, FlightPhase::TakeOff);
    EXPECT_LT(lifting.velocityDownMps, 0);
    EXPECT_GT(lifting.heightAboveHomeM, 0);
    const FlightState landing = f.stateAt(changes[3] - 1);
    EXPECT_EQ(landing.phase, FlightPhase::Landing);
    EXPECT_GT(landing.velocityDownMps, 0);

    // Before the flight and long after it, the state is parked at the home point.
    for (double t : {-5.0, f.duration() + 100}) {
        const FlightState s = f.stateAt(t);
        EXPECT_EQ(s.status, FLIGHT_STATUS_STOPPED);
        EXPECT_EQ(s.phase, FlightPhase::Parked);
        EXPECT_NEAR(s.latitudeDeg, 47.397742, 1e-9);
        EXPECT_NEAR(s.altitudeM, 488, 1e-6);
    }
}

// turn 0 stops at a corner and rotates on the spot; a wait in the air hovers; height climbs.
TEST(CustomFlight, StopsRotatesHoversAndChangesHeight)
{
    const Flight f(parsed("home 10 20 100\ntakeoff 30 3\nspeed 5\nturn 0\nwaypoint 0 50\nwaypoint 50 50\n"
                          "wait 4\nheight 45\nland 2\n"));
    ASSERT_TRUE(f.error().empty());
    auto phaseIs = [](FlightPhase p) { return [p](const FlightState &s) { return s.phase == p; }; };

    const double rotating = firstTime(f, phaseIs(FlightPhase::Rotate));
    // Half a second into the rotation at the corner (0, 50), the aircraft stands still with a
    // heading part way from north to east.
    const FlightState corner = f.stateAt(rotating + 0.5);
    EXPECT_NEAR(corner.eastM, 0, 1e-9);
    EXPECT_NEAR(corner.northM, 50, 1e-9);
    EXPECT_EQ(speedOf(corner), 0);
    EXPECT_GT(corner.headingDeg, 0);
    EXPECT_LT(corner.headingDeg, 90);
    const double moving = firstTime(
        f, [](const FlightState &s) { return speedOf(s) > 0; }, rotating);
    // The quarter turn at 45 degrees a second takes 2 s.
    EXPECT_NEAR(moving - rotating, 90 / 45.0, 1e-6) << "a quarter turn at 45 degrees a second";
    EXPECT_NEAR(f.stateAt(moving).headingDeg, 90, 1e-6);

    const double hovering = firstTime(f, phaseIs(FlightPhase::Hover));
    const double climbing = firstTime(f, phaseIs(FlightPhase::Climb), hovering);
    // The hover lasts the 4 s of the wait before the climb to the new height starts.
    EXPECT_NEAR(climbing - hovering, 4, 1e-6);
    const FlightState hover = f.stateAt(hovering + 2);
    EXPECT_EQ(hover.status, FLIGHT_STATUS_IN_AIR);
    EXPECT_NEAR(hover.eastM, 50, 1e-9);
    EXPECT_NEAR(hover.heightAboveHomeM, 30, 1e-9);
    EXPECT_EQ(speedOf(hover), 0);

    const double landing = firstTime(f, phaseIs(FlightPhase::Landing), climbing);
    const FlightState before = f.stateAt(landing);
    EXPECT_NEAR(before.heightAboveHomeM, 45, 1e-9);
    // The return leg home happens at the new height; the descent only begins over home.
    EXPECT_LT(std::hypot(before.eastM, before.northM), 1e-9) << "flies home before descending";
    // The legs north 50 m, east 50 m and back home diagonally, √(50² + 50²) ≈ 70.7 m; vertical
    // motion is not counted.
    EXPECT_NEAR(f.pathLength(), 50 + 50 + std::hypot(50, 50), 1e-6);
}

TEST(CustomFlight, ACornerSharperThan150DegreesIsAStop)
{
    // From north towards (5, 0) the course turns about 177 degrees, more than 150, so the corner
    // is a stop despite the turn setting.
    const Flight f(parsed("home 0 0 0\ntakeoff 20\nturn 15\nwaypoint 0 100\nwaypoint 5 0\nland\n"));
    const double rotating = firstTime(f, [](const FlightState &s) { return s.phase == FlightPhase::Rotate; });
    ASSERT_LT(rotating, f.duration());
    const FlightState s = f.stateAt(rotating);
    EXPECT_NEAR(s.northM, 100, 1e-9);
    EXPECT_EQ(speedOf(s), 0);
}

TEST(CustomFlight, ARefusedMissionStaysParkedAtHome)
{
    Mission m;
    m.homeLatitudeDeg = 12;
    m.homeLongitudeDeg = 34;
    m.homeAltitudeM = 56;
    // A mission whose first step is a waypoint, with no take-off before it.
    m.steps.push_back({});
    m.steps.back().kind = MissionStepKind::Waypoint;
    const Flight f(m);
    EXPECT_EQ(f.error(), "aircraft must take off first");
    // A refused mission has no duration; the state at any time stays parked at the given home.
    EXPECT_EQ(f.duration(), 0);
    const FlightState s = f.stateAt(10);
    EXPECT_EQ(s.status, FLIGHT_STATUS_STOPPED);
    EXPECT_NEAR(s.latitudeDeg, 12, 1e-9);
    EXPECT_NEAR(s.altitudeM, 56, 1e-6);
}

TEST(Aircraft, RtkTypesAndConfigurationPassThrough)
{
    const struct {
        int type;
        bool rtk;
    } cases[] = {{46, true}, {60, true}, {89, true}, {67, false}, {44, false}, {0, false}};
    for (const auto &c : cases)
        EXPECT_EQ(aircraftHasRtk(c.type), c.rtk) << c.type;
    AircraftConfig cfg;
    cfg.aircraftType = 67;
    cfg.mountPosition = 3;
    // The config given to the flight is kept unchanged and readable through `aircraft()`.
    const Flight f(defaultMission(), cfg);
    EXPECT_EQ(f.aircraft().aircraftType, 67);
    EXPECT_EQ(f.aircraft().mountPosition, 3);
}

TEST(Gps, DateAndTimeFromUnixTime)
{
    const struct {
        double unixTime;
        uint32_t date, time;
    } cases[] = {
        {0, 19700101, 0},
        {1709812800, 20240307, 120000},
        {1709855999.999, 20240307, 235959},
        {951782400 + 3723, 20000229, 10203},
        {4102444800, 21000101, 0},
    };
    for (const auto &c : cases) {
        uint32_t date = 0, time = 0;
        // Fractional seconds are cut, not rounded, so 0.999 s before midnight still reads 235959
        // on the same day.
        utcDateTime(c.unixTime, date, time);
        EXPECT_EQ(date, c.date) << c.unixTime;
        EXPECT_EQ(time, c.time) << c.unixTime;
    }
}

TEST(Gps, FixArrivesAfterTheDelayAndTimeFollowsTheEpoch)
{
    AircraftConfig cfg;
    cfg.utcEpochS = 1709855990; // 2024-03-07 23:59:50
    cfg.gpsFixDelayS = 8;
    cfg.satellites = 17;
    const Flight f(defaultMission(), cfg);

    // At 7.5 s, half a second before the fix arrives, there is no 3D fix and fewer than four
    // satellites.
    const GpsFix early = f.gpsAt(7.5);
    EXPECT_LT(early.fixType, 2);
    EXPECT_LT(early.satellites, 4);
    EXPECT_EQ(early.date, 20240307u);
    // 50 + 7 s after the epoch gives 235957 and the half second as 500 ms.
    EXPECT_EQ(early.time, 235957u);
    EXPECT_EQ(early.millisecond, 500);

    const GpsFix fixed = f.gpsAt(12.25);
    EXPECT_EQ(fixed.fixType, 3);
    EXPECT_EQ(fixed.satellites, 17);
    EXPECT_DOUBLE_EQ(fixed.hdop, cfg.hdop);
    // 50 + 12 s passes midnight: the time is 2 s and the date moves one day on.
    EXPECT_EQ(fixed.date, 20240308u);
    EXPECT_EQ(fixed.time, 2u);
    EXPECT_EQ(fixed.millisecond, 250);
    // The GPS Unix time is the epoch plus the flight time.
    EXPECT_DOUBLE_EQ(fixed.unixTimeS, 1709856002.25);
}

} // namespace
