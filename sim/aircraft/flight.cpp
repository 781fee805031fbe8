// The flight timeline: missions turned into segments (parked, spinning, vertical moves, hovering,
// rotating on the spot, horizontal paths), and the state and GPS fix at any time.
#include "flight.h"

#include "flight_path.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace {

constexpr double kDeg = std::numbers::pi / 180.0;
constexpr double kGravity = 9.80665;     // m/s^2
constexpr double kSpinSeconds = 2.0;     // motors running on the ground before take-off and after landing
constexpr double kHorizontalAccel = 2.5; // m/s^2
constexpr double kVerticalAccel = 1.5;   // m/s^2
constexpr double kYawRateDegPerS = 45.0;
constexpr double kDragPerS = 0.2;         // drag deceleration per m/s of speed, 1/s
constexpr double kMaxTurnDeg = 150.0;     // sharper corners are stops
constexpr double kHeightChangeRate = 2.0; // m/s
constexpr double kDefaultSpeed = 8.0;     // m/s
constexpr double kDefaultRadius = 15.0;   // m

// Still segments report their starting fields unchanged, Vertical moves height along the profile,
// Rotate moves heading evenly over the duration, and Horizontal follows the path at index `path`
// in the timeline.
enum class SegmentKind { Still, Vertical, Rotate, Horizontal };

// Its fields hold the state at the segment's start, and stateAt uses them as the defaults for any
// time inside it.
struct Segment {
    SegmentKind kind = SegmentKind::Still;
    FlightPhase phase = FlightPhase::Parked;
    FlightStatus status = FLIGHT_STATUS_STOPPED;
    double start = 0, duration = 0; // s
    Vec2 at;                        // where it starts, m
    double upFrom = 0, upTo = 0;    // m above home
    double headingFrom = 0;         // degrees
    double turnDeg = 0;             // rotate: signed change of heading
    SpeedProfile profile;           // vertical and horizontal
    int path = -1;                  // horizontal: index into the paths
    double distanceBefore = 0;      // m flown before the segment
};

} // namespace

// Segments follow each other without gaps, each starting where the previous one ends (set in
// push), which lets stateAt binary-search them by start time; length is the total horizontal
// distance, refreshed at every push.
struct Flight::Timeline {
    std::vector<Segment> segments;
    std::vector<Path> paths;
    double length = 0;
};

namespace {

// Turns mission steps into segments, keeping where the aircraft is as it goes.
class TimelineBuilder {
public:
    explicit TimelineBuilder(Flight::Timeline &t) : t_(t) {}

    // The final zero-length parked segment means segments is never empty, even for an empty
    // mission, which duration() and stateAt rely on; the flush before it flies any vertices still
    // pending.
    void build(const Mission &m)
    {
        for (const auto &s : m.steps)
            step(s);
        flush();
        // Parked for good at the end.
        still(FlightPhase::Parked, FLIGHT_STATUS_STOPPED, 0);
    }

private:
    // Waypoint, Survey and Turn steps only gather vertices or set the radius for later vertices;
    // steps that stop the aircraft or change its height flush first, so the pending horizontal
    // paths come before them in time.
    void step(const MissionStep &s)
    {
        switch (s.kind) {
        case MissionStepKind::Wait:
            flush();
            if (flying_)
                still(FlightPhase::Hover, FLIGHT_STATUS_IN_AIR, s.seconds);
            else
                still(FlightPhase::Parked, FLIGHT_STATUS_STOPPED, s.seconds);
            break;
        case MissionStepKind::TakeOff:
            // Spin-up is pushed while flying_ is still false; from then on a Wait hovers instead
            // of parking.
            still(FlightPhase::SpinUp, FLIGHT_STATUS_ON_GROUND, kSpinSeconds);
            flying_ = true;
            vertical(FlightPhase::TakeOff, s.heightM, s.rateMps);
            break;
        case MissionStepKind::Speed:
            flush();
            speed_ = s.speedMps;
            break;
        case MissionStepKind::Height:
            flush();
            vertical(FlightPhase::Climb, s.heightM, kHeightChangeRate);
            break;
        case MissionStepKind::Turn: radius_ = s.radiusM; break;
        case MissionStepKind::Survey: survey(s); break;
        case MissionStepKind::Waypoint: vertex({s.eastM, s.northM}); break;
        case MissionStepKind::Land:
            // The aircraft flies back to home before descending; if it is already there, vertex
            // drops the duplicate point.
            vertex({0, 0});
            flush();
            vertical(FlightPhase::Landing, 0, s.rateMps);
            flying_ = false;
            still(FlightPhase::SpinDown, FLIGHT_STATUS_ON_GROUND, kSpinSeconds);
            break;
        }
    }

    // Each line is extended beyond its ends by the turn radius (half the spacing at most between
    // lines) so that the camera sees the whole line flown straight and the turns happen outside.
    void survey(const MissionStep &s)
    {
        const int lines = surveyLineCount(s);
        const double h = s.headingDeg * kDeg;
        // along is the unit vector of the line heading and right is that vector turned 90 degrees
        // clockwise; heading 0 gives along (0, 1) and right (1, 0), so successive lines step east.
        const Vec2 along {std::sin(h), std::cos(h)}, right {std::cos(h), -std::sin(h)};
        const double between = std::min(radius_, s.spacingM / 2);
        for (int k = 0; k < lines; ++k) {
            // Lines alternate direction, so each one starts at the end nearest the one before.
            const double dir = k % 2 == 0 ? 1.0 : -1.0;
            const Vec2 base {s.eastM + right.east * s.spacingM * k, s.northM + right.north * s.spacingM * k};
            Vec2 from = base, to {base.east + along.east * s.lengthM, base.north + along.north * s.lengthM};
            if (dir < 0)
                std::swap(from, to);
            const double lead = k == 0 ? radius_ : between, trail = k + 1 == lines ? radius_ : between;
            const Vec2 d {along.east * dir, along.north * dir};
            vertex({from.east - d.east * lead, from.north - d.north * lead});
            // The mark refers to the segment that starts at the vertex just added and covers lead
            // to lead + length metres along it, which is the line without its extensions;
            // nextLine_ numbers lines across the whole mission.
            marks_.push_back({static_cast<int>(vertices_.size()) - 1, lead, lead + s.lengthM, nextLine_++});
            vertex({to.east + d.east * trail, to.north + d.north * trail});
        }
    }

    // Each batch starts with a vertex at the current position, so the path begins where the
    // aircraft is. Points within 1e-6 m of the last vertex are dropped, and each vertex keeps the
    // radius in force when it was added.
    void vertex(Vec2 p)
    {
        if (vertices_.empty())
            vertices_.push_back({pos_, radius_});
        const Vec2 last = vertices_.back().at;
        if (std::hypot(p.east - last.east, p.north - last.north) < 1e-6)
            return;
        vertices_.push_back({p, radius_});
    }

    // Flies the vertices gathered so far, stopping at the path ends.
    void flush()
    {
        // Each returned path is flown from standstill to standstill by its own SpeedProfile, so
        // the aircraft can rotate on the spot between two paths.
        for (auto &path : buildPaths(vertices_, marks_, kMaxTurnDeg)) {
            const double start = path.startHeadingDeg();
            // Before the first horizontal move the heading is that move's, so no turn is needed.
            if (!headingKnown_) {
                // Segments already pushed are rewritten in place to face the first path; rotate
                // then finds no turn.
                for (auto &seg : t_.segments)
                    seg.headingFrom = start;
                heading_ = start;
                headingKnown_ = true;
            }
            rotate(start);
            Segment seg = base(FlightPhase::Cruise, FLIGHT_STATUS_IN_AIR);
            seg.kind = SegmentKind::Horizontal;
            // The speed is the one set by the latest Speed step before this flush.
            seg.profile = SpeedProfile(path.length(), speed_, kHorizontalAccel);
            seg.duration = seg.profile.duration();
            seg.path = static_cast<int>(t_.paths.size());
            // The end of the path becomes the position and heading for every later segment.
            const PathPoint end = path.at(path.length());
            pos_ = end.position;
            heading_ = end.headingDeg;
            distance_ += path.length();
            t_.paths.push_back(std::move(path));
            push(seg);
        }
        // Clearing the marks along with the vertices keeps mark segment indices, which count from
        // the batch's first vertex, valid for the next batch.
        vertices_.clear();
        marks_.clear();
    }

    void rotate(double to)
    {
        // This turns the shorter way: from 350 to 10 degrees, wrapDeg180(-340) gives a 20 degree
        // right turn lasting 20 / 45 ≈ 0.44 s.
        const double turn = wrapDeg180(to - heading_);
        if (std::fabs(turn) < 1e-6)
            return;
        Segment seg = base(FlightPhase::Rotate, FLIGHT_STATUS_IN_AIR);
        seg.kind = SegmentKind::Rotate;
        seg.turnDeg = turn;
        seg.duration = std::fabs(turn) / kYawRateDegPerS;
        push(seg);
        heading_ = wrapDeg360(to);
    }

    void vertical(FlightPhase phase, double toUp, double rate)
    {
        // A move to the current height adds no segment. The profile covers the absolute height
        // change, and stateAt takes the direction from upTo against upFrom.
        if (std::fabs(toUp - up_) < 1e-9)
            return;
        Segment seg = base(phase, FLIGHT_STATUS_IN_AIR);
        seg.kind = SegmentKind::Vertical;
        seg.upTo = toUp;
        seg.profile = SpeedProfile(std::fabs(toUp - up_), rate, kVerticalAccel);
        seg.duration = seg.profile.duration();
        push(seg);
        up_ = toUp;
    }

    void still(FlightPhase phase, FlightStatus status, double seconds)
    {
        // A zero-second still segment is still pushed; at its start time it wins over the one
        // before.
        Segment seg = base(phase, status);
        seg.duration = seconds;
        push(seg);
    }

    Segment base(FlightPhase phase, FlightStatus status) const
    {
        // Every new segment copies the state the previous one left, so the timeline is continuous.
        Segment seg;
        seg.phase = phase;
        seg.status = status;
        seg.at = pos_;
        seg.upFrom = seg.upTo = up_;
        seg.headingFrom = heading_;
        seg.distanceBefore = distance_;
        return seg;
    }

    void push(Segment seg)
    {
        // Start times are cumulative, and this is the only place time_ advances.
        seg.start = time_;
        time_ += seg.duration;
        t_.segments.push_back(seg);
        t_.length = distance_;
    }

    Flight::Timeline &t_;
    std::vector<PathVertex> vertices_;
    std::vector<SurveyMark> marks_;
    Vec2 pos_;
    double up_ = 0, heading_ = 0, time_ = 0, distance_ = 0;
    double speed_ = kDefaultSpeed, radius_ = kDefaultRadius;
    bool flying_ = false, headingKnown_ = false;
    int nextLine_ = 0;
};

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civilFromDays(int64_t days, int &year, unsigned &month, unsigned &day)
{
    days += 719468;
    // Negative day counts round down, so era counts whole 400-year eras of 146097 days and doe is
    // the day within the era, 0 to 146096.
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(days - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    day = doy - (153 * mp + 2) / 5 + 1;
    // mp counts months from March (0) to February (11), so mp 0 is month 3 and mp 10 is month 1;
    // January and February fall in the next civil year, which is why the year gets one more when
    // month <= 2.
    month = mp < 10 ? mp + 3 : mp - 9;
    year = static_cast<int>(yoe + era * 400 + (month <= 2));
}

} // namespace

const char *flightPhaseName(FlightPhase phase)
{
    switch (phase) {
    case FlightPhase::Parked: return "parked";
    case FlightPhase::SpinUp: return "spin-up";
    case FlightPhase::TakeOff: return "take-off";
    case FlightPhase::Climb: return "climb";
    case FlightPhase::Hover: return "hover";
    case FlightPhase::Rotate: return "rotate";
    case FlightPhase::Cruise: return "cruise";
    case FlightPhase::SurveyLine: return "survey line";
    case FlightPhase::Landing: return "landing";
    case FlightPhase::SpinDown: return "spin-down";
    }
    // This fallback is reached only for a value outside the listed enumerators.
    return "?";
}

bool aircraftHasRtk(int aircraftType) { return aircraftType == 46 || aircraftType == 60 || aircraftType == 89; }

void utcDateTime(double unixTimeS, uint32_t &date, uint32_t &time)
{
    const auto secs = static_cast<int64_t>(std::floor(unixTimeS));
    // Flooring first keeps sod in 0 to 86399 before 1970 too: -1 s gives days -1 and sod 86399,
    // time 235959. For 3725 s, time is 1·10000 + 2·100 + 5 = 10205.
    const int64_t days = (secs >= 0 ? secs : secs - 86399) / 86400;
    const int64_t sod = secs - days * 86400;
    int year;
    unsigned month, day;
    civilFromDays(days, year, month, day);
    date = static_cast<uint32_t>(year * 10000 + month * 100 + day);
    time = static_cast<uint32_t>(sod / 3600 * 10000 + sod % 3600 / 60 * 100 + sod % 60);
}

Quaternion quaternionFromEuler(double yawDeg, double pitchDeg, double rollDeg)
{
    const double cy = std::cos(yawDeg * kDeg / 2), sy = std::sin(yawDeg * kDeg / 2);
    const double cp = std::cos(pitchDeg * kDeg / 2), sp = std::sin(pitchDeg * kDeg / 2);
    const double cr = std::cos(rollDeg * kDeg / 2), sr = std::sin(rollDeg * kDeg / 2);
    // This composes the yaw, pitch and roll half-angle rotations in that order, giving w, x, y, z.
    return {cr * cp * cy + sr * sp * sy, sr * cp * cy - cr * sp * sy, cr * sp * cy + sr * cp * sy,
            cr * cp * sy - sr * sp * cy};
}

Flight::Flight(const Mission &mission, const AircraftConfig &aircraft)
    : aircraft_(aircraft),
      frame_({mission.homeLatitudeDeg, mission.homeLongitudeDeg, mission.homeAltitudeM}),
      timeline_(std::make_unique<Timeline>())
{
    TimelineBuilder builder(*timeline_);
    // A refused mission builds an empty one instead, which gives only the final parked segment:
    // duration 0, at home, with error_ as validateMission left it.
    if (validateMission(mission, error_) == 0)
        builder.build(mission);
    else
        builder.build(Mission {});
}

Flight::~Flight() = default;
Flight::Flight(Flight &&) noexcept = default;
Flight &Flight::operator=(Flight &&) noexcept = default;

double Flight::duration() const
{
    // The timeline always holds at least the final parked segment, so back() is valid.
    const Segment &last = timeline_->segments.back();
    return last.start + last.duration;
}

double Flight::pathLength() const { return timeline_->length; }

FlightState Flight::stateAt(double t) const
{
    const auto &segs = timeline_->segments;
    t = std::clamp(t, 0.0, duration());
    // The last segment that has begun; at a boundary the later one wins.
    auto it = std::upper_bound(segs.begin(), segs.end(), t, [](double v, const Segment &s) { return v < s.start; });
    // The first segment starts at 0 and t is clamped to at least 0, so the guard only keeps the
    // dereference valid.
    const Segment &seg = *(it == segs.begin() ? it : it - 1);
    const double local = t - seg.start;

    FlightState st;
    st.timeS = t;
    st.status = seg.status;
    st.phase = seg.phase;
    st.eastM = seg.at.east;
    st.northM = seg.at.north;
    st.heightAboveHomeM = seg.upFrom;
    st.headingDeg = seg.headingFrom;
    st.distanceFlownM = seg.distanceBefore;
    double s = 0, v = 0, a = 0;
    switch (seg.kind) {
    case SegmentKind::Still: break;
    case SegmentKind::Vertical: {
        seg.profile.at(local, s, v, a);
        // Climbing gives a negative velocityDownMps, because down is positive.
        const double dir = seg.upTo >= seg.upFrom ? 1.0 : -1.0;
        st.heightAboveHomeM = seg.upFrom + dir * s;
        st.velocityDownMps = -dir * v;
        break;
    }
    case SegmentKind::Rotate:
        // min holds the final heading at the end of the turn; duration is nonzero because rotate
        // skips turns under 1e-6 degrees.
        st.headingDeg = wrapDeg360(seg.headingFrom + seg.turnDeg * std::min(1.0, local / seg.duration));
        break;
    case SegmentKind::Horizontal: {
        seg.profile.at(local, s, v, a);
        const PathPoint p = timeline_->paths[seg.path].at(s);
        st.eastM = p.position.east;
        st.northM = p.position.north;
        st.headingDeg = p.headingDeg;
        // The heading is clockwise from north, so north takes the cosine and east the sine.
        st.velocityNorthMps = v * std::cos(p.headingDeg * kDeg);
        st.velocityEastMps = v * std::sin(p.headingDeg * kDeg);
        st.distanceFlownM += s;
        st.surveyLine = p.surveyLine;
        if (p.surveyLine >= 0)
            st.phase = FlightPhase::SurveyLine;
        // A multirotor tilts its thrust: forward against drag and to speed up, sideways in turns.
        st.pitchDeg = -std::atan((a + kDragPerS * v) / kGravity) / kDeg;
        // Roll balances the centripetal acceleration v²κ: 8 m/s on a 15 m arc gives atan(4.27 /
        // 9.81) ≈ 23.5 degrees, positive (right) for right turns.
        st.rollDeg = std::atan(v * v * p.curvature / kGravity) / kDeg;
        break;
    }
    }
    st.attitude = quaternionFromEuler(st.headingDeg, st.pitchDeg, st.rollDeg);
    // The local east, north, up position is converted through the home frame.
    const Geodetic g = frame_.toGeodetic({st.eastM, st.northM, st.heightAboveHomeM});
    st.latitudeDeg = g.latitudeDeg;
    st.longitudeDeg = g.longitudeDeg;
    st.altitudeM = g.heightM;
    return st;
}

GpsFix Flight::gpsAt(double t) const
{
    GpsFix fix;
    // Times before 0 report the epoch itself.
    fix.unixTimeS = static_cast<double>(aircraft_.utcEpochS) + std::max(0.0, t);
    utcDateTime(fix.unixTimeS, fix.date, fix.time);
    fix.millisecond = static_cast<int>((fix.unixTimeS - std::floor(fix.unixTimeS)) * 1000);
    // Until the fix delay passes, fixType stays 0, at most 3 satellites are reported, and both
    // dilutions are 99.99.
    if (t >= aircraft_.gpsFixDelayS) {
        fix.fixType = 3;
        fix.satellites = aircraft_.satellites;
        fix.hdop = aircraft_.hdop;
        fix.pdop = aircraft_.pdop;
    } else {
        fix.satellites = std::min(aircraft_.satellites, 3);
        fix.hdop = fix.pdop = 99.99;
    }
    return fix;
}
