// WGS-84 positions for the aircraft simulator: geodetic <-> earth-centred earth-fixed coordinates,
// and a local tangent plane (east, north, up metres from a home point) in which missions are flown.
// Heights are above the ellipsoid; the simulator has no geoid, so "above sea level" means that.
#pragma once

struct Geodetic {
    double latitudeDeg = 0;  // degrees, north positive
    double longitudeDeg = 0; // degrees, east positive
    double heightM = 0;      // metres above the WGS-84 ellipsoid
};

struct Ecef {
    double x = 0, y = 0, z = 0; // metres, earth-centred earth-fixed
};

struct LocalPoint {
    double eastM = 0;  // metres east of the origin
    double northM = 0; // metres north of the origin
    double upM = 0;    // metres along the origin's ellipsoid normal
};

Ecef geodeticToEcef(const Geodetic &g);
// Iterates to well below a micrometre for any point near the earth's surface.
Geodetic ecefToGeodetic(const Ecef &e);

// East-north-up frame tangent to the ellipsoid at `origin`.
class LocalFrame {
public:
    explicit LocalFrame(const Geodetic &origin = {});

    Geodetic toGeodetic(const LocalPoint &p) const;
    LocalPoint toLocal(const Geodetic &g) const;
    const Geodetic &origin() const { return origin_; }

private:
    Geodetic origin_;
    Ecef originEcef_;
    double sinLat_, cosLat_, sinLon_, cosLon_;
};
