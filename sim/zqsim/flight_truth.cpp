// The flight-truth records: one line each, written and parsed in one place.
#include "flight_truth.h"

#include <fstream>

namespace {
// The reader's format, field for field in the writer's order. %31s reads one word of at most 31
// characters into the 32-byte phase buffer, and an empty phase is written as "-", so it reads back
// as "-" and not as empty.
const char *const FORMAT = "capture %llu time %lf utc %lf lat %lf lon %lf alt %lf height %lf east %lf north %lf "
                           "speed %lf climb %lf line %d phase %31s sky %lf";
} // namespace

bool writeTruthRecord(std::FILE *f, const TruthRecord &r)
{
    if (!f)
        return false;
    int n = std::fprintf(f,
                         "capture %llu time %.4f utc %.4f lat %.10f lon %.10f alt %.3f height %.3f east %.3f "
                         "north %.3f speed %.3f climb %.3f line %d phase %s sky %.1f\n",
                         static_cast<unsigned long long>(r.capture), r.flightTimeS, r.utcS, r.latitudeDeg,
                         r.longitudeDeg, r.altitudeM, r.heightM, r.eastM, r.northM, r.speedMps, r.climbMps,
                         r.surveyLine, r.phase.empty() ? "-" : r.phase.c_str(), r.skyWm2);
    // A record counts as written only when fprintf wrote something and the flush succeeded, so
    // each line reaches the file as soon as it is written.
    return n > 0 && std::fflush(f) == 0;
}

bool parseTruthRecord(const std::string &line, TruthRecord &r)
{
    unsigned long long capture = 0;
    char phase[32] = {};
    int n = std::sscanf(line.c_str(), FORMAT, &capture, &r.flightTimeS, &r.utcS, &r.latitudeDeg, &r.longitudeDeg,
                        &r.altitudeM, &r.heightM, &r.eastM, &r.northM, &r.speedMps, &r.climbMps, &r.surveyLine, phase,
                        &r.skyWm2);
    // All 14 fields must convert, so a line cut short by a stop mid-write is rejected whole.
    if (n != 14)
        return false;
    r.capture = capture;
    r.phase = phase;
    return true;
}

std::map<uint64_t, TruthRecord> readTruthFile(const std::string &path)
{
    std::map<uint64_t, TruthRecord> records;
    // A file that cannot be opened fails the first getline and gives an empty map.
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        TruthRecord r;
        if (parseTruthRecord(line, r))
            records[r.capture] = r;
    }
    return records;
}
