// The factory files that must exist before the camera first starts: config.db (tables config and
// trigger), product_info.db (table info) and calibrationData.ini. Their sources are text kept in
// config/factory/ and built into this library, so an installed program needs no source tree.
#pragma once

#include <string>

// Creates the three files in `configDir` (a folder such as ROOT/opt/vtx/config, made when missing).
// When any of them exists already nothing is touched and -1 is returned, unless `overwrite` is set.
// Each file appears whole or not at all. 0 on success, -1 on failure (logged).
int installFactoryFiles(const std::string &configDir, bool overwrite = false);
