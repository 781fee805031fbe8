// WGS-84 conversions and the local east-north-up frame.
#include "geodesy.h"

#include <cmath>
#include <numbers>

namespace {

constexpr double kA = 6378137.0;           // semi-major axis, m
constexpr double kF = 1.0 / 298.257223563; // flattening
// The first eccentricity squared follows from the flattening as e² = f(2 − f), which is 1 − (b/a)²
// with the polar radius b = a(1 − f).
constexpr double kE2 = kF * (2.0 - kF);    // first eccentricity squared
constexpr double kDeg = std::numbers::pi / 180.0;

// Prime vertical radius N: at the equator (sinLat 0) it equals kA, and it grows toward the poles
// as the denominator shrinks.
double primeVerticalRadius(double sinLat) { return kA / std::sqrt(1.0 - kE2 * sinLat * sinLat); }

} // namespace

Ecef geodeticToEcef(const Geodetic &g)
{
    const double lat = g.latitudeDeg * kDeg, lon = g.longitudeDeg * kDeg;
    const double n = primeVerticalRadius(std::sin(lat));
    // Distance from the polar axis. At latitude 0 and height 0 it is kA, so the result is (kA cos
    // lon, kA sin lon, 0).
    const double r = (n + g.heightM) * std::cos(lat);
    return {r * std::cos(lon), r * std::sin(lon), (n * (1.0 - kE2) + g.heightM) * std::sin(lat)};
}

Geodetic ecefToGeodetic(const Ecef &e)
{
    const double p = std::hypot(e.x, e.y);
    // The first guess takes the height as 0, from tan lat = z / (p(1 − e²)).
    double lat = std::atan2(e.z, p * (1.0 - kE2));
    double h = 0;
    // Fixed-point iteration on latitude; the height formula below stays exact near the poles too.
    for (int i = 0; i < 10; ++i) {
        const double s = std::sin(lat), c = std::cos(lat);
        const double n = primeVerticalRadius(s);
        // Height for the current latitude without dividing by cos lat; a²/N equals N(1 − e² sin²
        // lat).
        h = p * c + e.z * s - kA * kA / n;
        // The next latitude comes from tan lat = z / (p(1 − e² N / (N + h))), using the height
        // just found.
        const double next = std::atan2(e.z, p * (1.0 - kE2 * n / (n + h)));
        // The loop stops when the latitude moves less than 1e-15 rad, or after 10 rounds.
        const bool settled = std::fabs(next - lat) < 1e-15;
        lat = next;
        if (settled)
            break;
    }
    const double s = std::sin(lat);
    // The height is recomputed from the final latitude, because inside the loop h belongs to the
    // latitude before the last update.
    h = p * std::cos(lat) + e.z * s - kA * kA / primeVerticalRadius(s);
    return {lat / kDeg, std::atan2(e.y, e.x) / kDeg, h};
}

// The origin's ECEF point and its sines and cosines are computed once, so each conversion needs no
// trigonometry for the frame itself.
LocalFrame::LocalFrame(const Geodetic &origin)
    : origin_(origin),
      originEcef_(geodeticToEcef(origin)),
      sinLat_(std::sin(origin.latitudeDeg * kDeg)),
      cosLat_(std::cos(origin.latitudeDeg * kDeg)),
      sinLon_(std::sin(origin.longitudeDeg * kDeg)),
      cosLon_(std::cos(origin.longitudeDeg * kDeg))
{
}

Geodetic LocalFrame::toGeodetic(const LocalPoint &p) const
{
    // Rotation from east-north-up to ECEF: each of east, north and up is a unit vector at the
    // origin. At latitude 0 and longitude 0, east maps to +y, north to +z and up to +x.
    const double dx = -sinLon_ * p.eastM - sinLat_ * cosLon_ * p.northM + cosLat_ * cosLon_ * p.upM;
    const double dy = cosLon_ * p.eastM - sinLat_ * sinLon_ * p.northM + cosLat_ * sinLon_ * p.upM;
    const double dz = cosLat_ * p.northM + sinLat_ * p.upM;
    return ecefToGeodetic({originEcef_.x + dx, originEcef_.y + dy, originEcef_.z + dz});
}

LocalPoint LocalFrame::toLocal(const Geodetic &g) const
{
    const Ecef e = geodeticToEcef(g);
    const double dx = e.x - originEcef_.x, dy = e.y - originEcef_.y, dz = e.z - originEcef_.z;
    // This is the transpose of the rotation in toGeodetic, which is its inverse because the axes
    // are orthonormal. toLocal(toGeodetic(p)) therefore gives back p to within the latitude
    // iteration's precision.
    return {-sinLon_ * dx + cosLon_ * dy, -sinLat_ * cosLon_ * dx - sinLat_ * sinLon_ * dy + cosLat_ * dz,
            cosLat_ * cosLon_ * dx + cosLat_ * sinLon_ * dy + sinLat_ * dz};
}
