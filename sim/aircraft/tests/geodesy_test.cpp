// WGS-84 conversions: the ellipsoid's known axes, round trips, and the local tangent plane's
// distances against the ellipsoid's radii of curvature.
#include "geodesy.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace {

// Semi-major axis in metres and flattening; kE2 is the first eccentricity squared, e² = f(2 − f),
// about 0.00669.
constexpr double kA = 6378137.0;
constexpr double kF = 1.0 / 298.257223563;
constexpr double kE2 = kF * (2 - kF);
// Degrees-to-radians factor, used where the expected distances are rebuilt from angle differences.
constexpr double kDeg = std::numbers::pi / 180;

TEST(Geodesy, EquatorAndPoleLieOnTheAxes)
{
    // At latitude 0, longitude 0 and height 0 the point lies on the x axis, at exactly the
    // equatorial radius.
    const Ecef eq = geodeticToEcef({0, 0, 0});
    EXPECT_NEAR(eq.x, kA, 1e-6);
    EXPECT_NEAR(eq.y, 0, 1e-6);
    EXPECT_NEAR(eq.z, 0, 1e-6);
    // Longitude 90 turns the point onto the y axis, and at the equator height adds straight along
    // that axis, so y = kA + 100.
    const Ecef east = geodeticToEcef({0, 90, 100});
    EXPECT_NEAR(east.y, kA + 100, 1e-6);
    const Ecef pole = geodeticToEcef({90, 0, 0});
    // The pole sits at the semi-minor axis b = a(1 − f).
    EXPECT_NEAR(pole.z, kA * (1 - kF), 1e-6);
    // On the z axis x and y are both zero, so longitude has no meaning there; only latitude and
    // height are checked.
    const Geodetic back = ecefToGeodetic({0, 0, kA * (1 - kF) + 50});
    EXPECT_NEAR(back.latitudeDeg, 90, 1e-12);
    EXPECT_NEAR(back.heightM, 50, 1e-6);
}

TEST(Geodesy, GeodeticRoundTripThroughEcef)
{
    // The points cover both hemispheres, a point beside the antimeridian, one near the pole,
    // near-zero coordinates, a negative height and 10 km up.
    const Geodetic points[] = {
        {47.397742, 8.545594, 488}, {-33.8688, 151.2093, 58}, {64.1466, -21.9426, 15},     {-0.0001, -179.9999, -40},
        {89.5, 45, 3000},           {1e-9, 1e-9, 0},          {-54.8019, -68.3030, 10000},
    };
    for (const auto &p : points) {
        const Geodetic g = ecefToGeodetic(geodeticToEcef(p));
        EXPECT_NEAR(g.latitudeDeg, p.latitudeDeg, 1e-11) << p.latitudeDeg;
        EXPECT_NEAR(g.longitudeDeg, p.longitudeDeg, 1e-11) << p.latitudeDeg;
        EXPECT_NEAR(g.heightM, p.heightM, 1e-6) << p.latitudeDeg;
    }
}

TEST(Geodesy, LocalPointsRoundTripToWithinAMillimetre)
{
    // The third origin lies 0.001° from the antimeridian, so eastward offsets cross ±180°
    // longitude.
    const Geodetic origins[] = {{47.397742, 8.545594, 488}, {-33.8688, 151.2093, 58}, {0.5, -179.999, 0}};
    const LocalPoint points[] = {{0, 0, 0},       {300, 400, 80},  {-1500, 250, 120}, {20000, -20000, 500},
                                 {0.001, 0, -30}, {-5000, 0, 1000}};
    for (const auto &o : origins) {
        const LocalFrame frame(o);
        for (const auto &p : points) {
            const LocalPoint back = frame.toLocal(frame.toGeodetic(p));
            const double err = std::hypot(back.eastM - p.eastM, back.northM - p.northM, back.upM - p.upM);
            EXPECT_LT(err, 1e-3) << o.latitudeDeg << " " << p.eastM << " " << p.northM;
        }
    }
}

// Small steps on the tangent plane agree with the ellipsoid's radii: the meridian radius M for a
// step north, the prime vertical radius N times cos(latitude) for a step east.
TEST(Geodesy, LocalStepsMatchTheRadiiOfCurvature)
{
    // For each latitude, n is the prime vertical radius N = a/√(1 − e² sin²φ) and m is the
    // meridian radius M = a(1 − e²)/(1 − e² sin²φ)^1.5; at φ = 0 that gives N = a and M ≈ 6335439
    // m.
    for (double lat : {0.0, 30.0, 47.397742, -60.0}) {
        const LocalFrame frame({lat, 10, 200});
        const double s = std::sin(lat * kDeg);
        const double n = kA / std::sqrt(1 - kE2 * s * s);
        const double m = kA * (1 - kE2) / std::pow(1 - kE2 * s * s, 1.5);

        const Geodetic north = frame.toGeodetic({0, 100, 0});
        // The frame's origin is 200 m up, so a 100 m step north is an arc on a circle of radius M
        // + 200; converting the latitude change back to metres must give 100.
        EXPECT_NEAR((north.latitudeDeg - lat) * kDeg * (m + 200), 100, 1e-3) << lat;
        EXPECT_NEAR(north.longitudeDeg, 10, 1e-12) << lat;

        const Geodetic east = frame.toGeodetic({100, 0, 0});
        // East steps follow the parallel, whose radius is (N + h)·cos φ.
        EXPECT_NEAR((east.longitudeDeg - 10) * kDeg * (n + 200) * std::cos(lat * kDeg), 100, 1e-3) << lat;

        const Geodetic up = frame.toGeodetic({0, 0, 75});
        // A step straight up follows the ellipsoid normal, so latitude stays the same and height
        // goes from 200 to 275.
        EXPECT_NEAR(up.latitudeDeg, lat, 1e-12);
        EXPECT_NEAR(up.heightM, 275, 1e-6);
    }
}

} // namespace
