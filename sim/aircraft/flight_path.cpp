// Speed profiles and rounded-corner paths of the simulated aircraft.
#include "flight_path.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace {

constexpr double kDeg = std::numbers::pi / 180.0;
constexpr double kTiny = 1e-9; // m or degrees below which a piece or a corner is nothing

} // namespace

double wrapDeg180(double deg)
{
    // fmod keeps the sign of deg, so d lies in (-360, 360) before folding: 190 gives -170, and
    // -180 gives 180.
    double d = std::fmod(deg, 360.0);
    if (d > 180.0)
        d -= 360.0;
    else if (d <= -180.0)
        d += 360.0;
    return d;
}

double wrapDeg360(double deg)
{
    double d = std::fmod(deg, 360.0);
    if (d < 0)
        d += 360.0;
    // A tiny negative d plus 360 can round to exactly 360, which is mapped to 0 to stay in [0,
    // 360).
    return d >= 360.0 ? 0.0 : d;
}

double headingOf(Vec2 from, Vec2 to)
{
    // atan2(east, north) measures clockwise from north: a step due east, (1, 0), gives 90.
    return wrapDeg360(std::atan2(to.east - from.east, to.north - from.north) / kDeg);
}

SpeedProfile::SpeedProfile(double distanceM, double maxSpeedMps, double accelMps2)
    : distance_(std::max(0.0, distanceM)), accel_(accelMps2)
{
    // A zero distance leaves every time at 0, so duration() is 0 and at() returns zeros.
    if (distance_ <= 0)
        return;
    // Too short to reach full speed: a triangle instead of a trapezoid.
    peak_ = std::min(maxSpeedMps, std::sqrt(distance_ * accel_));
    tAccel_ = peak_ / accel_;
    const double accelDistance = 0.5 * peak_ * tAccel_;
    tCruise_ = (distance_ - 2 * accelDistance) / peak_;
    duration_ = 2 * tAccel_ + tCruise_;
}

void SpeedProfile::at(double t, double &distanceM, double &speedMps, double &accelMps2) const
{
    t = std::clamp(t, 0.0, duration_);
    if (t < tAccel_) {
        distanceM = 0.5 * accel_ * t * t;
        speedMps = accel_ * t;
        accelMps2 = accel_;
    } else if (t <= tAccel_ + tCruise_) {
        distanceM = 0.5 * peak_ * tAccel_ + peak_ * (t - tAccel_);
        speedMps = peak_;
        accelMps2 = 0;
    } else {
        // Braking mirrors acceleration, counted back from the end.
        const double left = duration_ - t;
        distanceM = distance_ - 0.5 * accel_ * left * left;
        speedMps = accel_ * left;
        accelMps2 = -accel_;
    }
}

void Path::addLine(Vec2 from, Vec2 to, int surveyLine)
{
    Piece p;
    p.from = from;
    p.headingDeg = headingOf(from, to);
    p.length = std::hypot(to.east - from.east, to.north - from.north);
    p.start = length_;
    p.surveyLine = surveyLine;
    // Dropping a tiny piece leaves length_ unchanged, so piece starts keep increasing for the
    // binary search in at().
    if (p.length < kTiny)
        return;
    pieces_.push_back(p);
    length_ += p.length;
}

void Path::addArc(Vec2 from, double headingDeg, double radiusM, double turnDeg)
{
    Piece p;
    p.arc = true;
    p.from = from;
    p.headingDeg = headingDeg;
    p.radiusM = radiusM;
    p.turnSign = turnDeg >= 0 ? 1.0 : -1.0;
    // The arc's length is the radius times the turn in radians.
    p.length = radiusM * std::fabs(turnDeg) * kDeg;
    p.start = length_;
    if (p.length < kTiny)
        return;
    pieces_.push_back(p);
    length_ += p.length;
}

PathPoint Path::at(double s) const
{
    PathPoint out;
    // A path with no pieces gives a default point at the origin.
    if (pieces_.empty())
        return out;
    s = std::clamp(s, 0.0, length_);
    auto it = std::upper_bound(pieces_.begin(), pieces_.end(), s, [](double v, const Piece &p) { return v < p.start; });
    const Piece &p = *(it == pieces_.begin() ? it : it - 1);
    // min keeps rounding at the path's end from running past the last piece.
    const double along = std::min(s - p.start, p.length);
    out.surveyLine = p.surveyLine;
    if (!p.arc) {
        const double h = p.headingDeg * kDeg;
        out.position = {p.from.east + along * std::sin(h), p.from.north + along * std::cos(h)};
        out.headingDeg = p.headingDeg;
        return out;
    }
    // The centre lies to the right of the entry heading for a right turn, to the left otherwise.
    const double r = p.radiusM, sign = p.turnSign;
    const double h0 = p.headingDeg * kDeg;
    const double h = h0 + sign * along / r;
    // The right of heading h0 is (cos h0, -sin h0), so the centre is the entry point moved sign·r
    // that way; at along 0 the next line gives back the entry point.
    const Vec2 centre {p.from.east + sign * r * std::cos(h0), p.from.north - sign * r * std::sin(h0)};
    out.position = {centre.east - sign * r * std::cos(h), centre.north + sign * r * std::sin(h)};
    out.headingDeg = wrapDeg360(h / kDeg);
    out.curvature = sign / r;
    return out;
}

std::vector<Path> buildPaths(const std::vector<PathVertex> &v, const std::vector<SurveyMark> &marks, double maxTurnDeg)
{
    std::vector<Path> paths;
    const std::size_t n = v.size();
    if (n < 2)
        return paths;
    auto segLength = [&](std::size_t j) {
        return std::hypot(v[j + 1].at.east - v[j].at.east, v[j + 1].at.north - v[j].at.north);
    };
    // Per vertex: how far the rounding reaches back and forth along its segments, the corner's
    // turn, and whether the aircraft stops there.
    std::vector<double> reach(n, 0.0), turn(n, 0.0);
    std::vector<bool> stop(n, false);
    // Only interior vertices have a corner; the two ends keep zero turn and reach.
    for (std::size_t i = 1; i + 1 < n; ++i) {
        // The turn is signed, positive to the right, as the change of heading from the incoming
        // segment to the outgoing one.
        turn[i] = wrapDeg180(headingOf(v[i].at, v[i + 1].at) - headingOf(v[i - 1].at, v[i].at));
        const double angle = std::fabs(turn[i]);
        if (angle < kTiny)
            continue;
        if (v[i].radiusM <= 0 || angle > maxTurnDeg) {
            stop[i] = true;
            continue;
        }
        // Two rounded corners share the segment between them; an end segment is all this one's.
        const double back = segLength(i - 1) - reach[i - 1];
        const double ahead = i + 2 == n ? segLength(i) : segLength(i) / 2;
        // The tangent distance r·tan(θ/2) is limited by what the previous corner left on the
        // shared segment and by half the next segment, or all of it when it is the last. Radius 15
        // at a 90 degree corner reaches 15 m each way.
        reach[i] = std::min({v[i].radiusM * std::tan(angle * kDeg / 2), back, ahead});
    }

    Path path;
    for (std::size_t j = 0; j + 1 < n; ++j) {
        const Vec2 a = v[j].at, b = v[j + 1].at;
        const double len = segLength(j);
        const double h = headingOf(a, b) * kDeg;
        auto pointAt = [&](double d) { return Vec2 {a.east + d * std::sin(h), a.north + d * std::cos(h)}; };
        // The straight part of the segment, cut into plain and survey stretches.
        const double from = reach[j], to = len - reach[j + 1];
        // lines[k] labels the stretch from cuts[k] to cuts[k + 1], and marks are taken in the
        // order given.
        std::vector<double> cuts {from};
        std::vector<int> lines;
        for (const auto &m : marks) {
            if (m.segment != static_cast<int>(j))
                continue;
            // Marks are clamped to the straight part, so a survey stretch never runs into a
            // rounded corner.
            const double f = std::clamp(m.fromM, from, to), g = std::clamp(m.toM, from, to);
            // Any gap before a mark becomes a plain stretch; zero-length stretches are later
            // dropped by addLine.
            if (f > cuts.back()) {
                lines.push_back(-1);
                cuts.push_back(f);
            }
            lines.push_back(m.surveyLine);
            cuts.push_back(g);
        }
        lines.push_back(-1);
        cuts.push_back(to);
        for (std::size_t k = 0; k + 1 < cuts.size(); ++k)
            path.addLine(pointAt(cuts[k]), pointAt(cuts[k + 1]), lines[k]);

        // The last segment has no corner after it.
        if (j + 2 == n)
            break;
        // At a stop the current path ends and a new one starts at that vertex, so the aircraft
        // comes to rest there.
        if (stop[j + 1]) {
            if (!path.empty())
                paths.push_back(std::move(path));
            path = Path {};
        } else if (reach[j + 1] > 0) {
            const double angle = std::fabs(turn[j + 1]) * kDeg;
            // The radius is recomputed from the reach, so a limited reach tightens the arc: a
            // reach of 10 at 90 degrees gives radius 10. The arc begins where the straight part
            // ends, at the segment's heading.
            path.addArc(pointAt(to), headingOf(a, b), reach[j + 1] / std::tan(angle / 2), turn[j + 1]);
        }
    }
    if (!path.empty())
        paths.push_back(std::move(path));
    return paths;
}
