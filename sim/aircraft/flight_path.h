// Geometry and timing pieces of a flight, internal to the aircraft simulator: a trapezoidal speed
// profile along a distance, and a horizontal path of straight pieces and circular arcs built from a
// polyline by rounding its corners. Positions are (east, north) metres; headings are degrees
// clockwise from north.
#pragma once

#include <vector>

struct Vec2 {
    double east = 0, north = 0; // m
};

// Moving a distance from standstill to standstill: accelerate, cruise, brake.
class SpeedProfile {
public:
    SpeedProfile() = default;
    SpeedProfile(double distanceM, double maxSpeedMps, double accelMps2);

    double duration() const { return duration_; } // s
    // Distance covered (m), speed (m/s) and acceleration along the path (m/s^2) at `t` s, clamped
    // to [0, duration()].
    void at(double t, double &distanceM, double &speedMps, double &accelMps2) const;

private:
    double distance_ = 0, accel_ = 1, peak_ = 0;
    double tAccel_ = 0, tCruise_ = 0, duration_ = 0;
};

// A polyline vertex.
struct PathVertex {
    Vec2 at;
    double radiusM = 0; // corner radius at this vertex
};

struct PathPoint {
    Vec2 position;
    double headingDeg = 0;
    double curvature = 0; // 1/m, positive turning right
    int surveyLine = -1;  // survey line being flown, -1 elsewhere
};

// A continuous horizontal path.
class Path {
public:
    double length() const { return length_; } // m
    // The point `s` metres along the path, clamped to its ends.
    PathPoint at(double s) const;
    double startHeadingDeg() const { return at(0).headingDeg; }
    double endHeadingDeg() const { return at(length_).headingDeg; }
    bool empty() const { return pieces_.empty(); }

    // Appends a straight piece; `surveyLine` >= 0 marks it as part of that survey line.
    void addLine(Vec2 from, Vec2 to, int surveyLine = -1);
    // Appends an arc of `radiusM` entered at `headingDeg`, turning by `turnDeg` (positive right).
    void addArc(Vec2 from, double headingDeg, double radiusM, double turnDeg);

private:
    struct Piece {
        bool arc = false;
        Vec2 from;
        double headingDeg = 0; // line: its heading; arc: heading on entry
        double radiusM = 0;    // arc only
        double turnSign = 0;   // arc only: +1 right, -1 left
        double length = 0;     // m
        double start = 0;      // m along the path where it begins
        int surveyLine = -1;
    };
    std::vector<Piece> pieces_;
    double length_ = 0;
};

// A stretch of a straight segment to be marked as a survey line: from `fromM` to `toM` metres
// along the segment that starts at vertex `segment`.
struct SurveyMark {
    int segment = 0;
    double fromM = 0, toM = 0;
    int surveyLine = 0;
};

// Rounds the corners of `vertices` (each with the radius given at it, limited to what the adjacent
// segments allow) and returns the paths between stops: a stop is a corner sharper than
// `maxTurnDeg` or one whose radius is 0. Zero-length segments are dropped.
std::vector<Path> buildPaths(const std::vector<PathVertex> &vertices, const std::vector<SurveyMark> &marks,
                             double maxTurnDeg);

double headingOf(Vec2 from, Vec2 to); // degrees in [0, 360)
double wrapDeg180(double deg);        // into (-180, 180]
double wrapDeg360(double deg);        // into [0, 360)
