// Mission text: the parser with its per-line checks, the order rules, and the default survey.
#include "mission.h"

#include <charconv>
#include <cmath>
#include <fstream>
#include <sstream>

namespace {

// fillStep checks this cap after the range checks, so spacing is already positive when the lines
// are counted.
constexpr int kMaxSurveyLines = 200;

// The grammar of one command: its keyword, how many numbers it takes, and their names for errors.
struct Command {
    const char *keyword;
    MissionStepKind kind;
    // The line may carry from required to required + optional numbers.
    int required;
    int optional;
    // Named in the count error, as in "takeoff takes HEIGHT [RATE]".
    const char *usage;
};

// parseMission searches this table for every keyword except home, which it handles on its own.
constexpr Command kCommands[] = {
    {"wait", MissionStepKind::Wait, 1, 0, "SECONDS"},
    {"takeoff", MissionStepKind::TakeOff, 1, 1, "HEIGHT [RATE]"},
    {"speed", MissionStepKind::Speed, 1, 0, "MPS"},
    {"height", MissionStepKind::Height, 1, 0, "HEIGHT"},
    {"turn", MissionStepKind::Turn, 1, 0, "RADIUS"},
    {"survey", MissionStepKind::Survey, 6, 0, "EAST NORTH LENGTH WIDTH SPACING HEADING"},
    {"waypoint", MissionStepKind::Waypoint, 2, 0, "EAST NORTH"},
    {"land", MissionStepKind::Land, 0, 1, "[RATE]"},
};

std::string at(int line, const std::string &what) { return "line " + std::to_string(line) + ": " + what; }

// The whole word must be one number: "12abc", "" and "+5" fail in from_chars or at the end check,
// and "inf" and "nan" fail isfinite.
bool toNumber(const std::string &word, double &out)
{
    const char *end = word.data() + word.size();
    auto r = std::from_chars(word.data(), end, out);
    return r.ec == std::errc() && r.ptr == end && std::isfinite(out);
}

// A range check of one value: "speed must be in (0, 25] m/s".
struct Range {
    double lo, hi;
    // When true the lower bound is excluded. The upper bound is always included, so kHeight
    // accepts 500 but not 0.
    bool loOpen;
    const char *what;
};

bool inRange(double v, const Range &r) { return (r.loOpen ? v > r.lo : v >= r.lo) && v <= r.hi; }

std::string rangeText(const Range &r)
{
    std::ostringstream s;
    // Produces, for example, "height must be in (0, 500]".
    s << r.what << " must be in " << (r.loOpen ? "(" : "[") << r.lo << ", " << r.hi << "]";
    return s.str();
}

constexpr Range kHeight {0, 500, true, "height"};
constexpr Range kRate {0, 10, true, "rate"};
constexpr Range kOffset {-20000, 20000, false, "offset"};

// Fills `step` from the numbers of its line; false with `error` on a value out of range.
bool fillStep(MissionStep &step, const std::vector<double> &v, std::string &error)
{
    // Values are checked in the order listed, so the first one out of range names the error.
    std::vector<std::pair<double, Range>> checks;
    switch (step.kind) {
    case MissionStepKind::Wait:
        // parseMission checks the count before calling, so v holds at least the command's required
        // numbers.
        step.seconds = v[0];
        checks = {{v[0], {0, 3600, false, "seconds"}}};
        break;
    case MissionStepKind::TakeOff:
        step.heightM = v[0];
        // The rate defaults to 3 m/s when omitted; the default is range-checked like a given
        // value.
        step.rateMps = v.size() > 1 ? v[1] : 3.0;
        checks = {{step.heightM, kHeight}, {step.rateMps, kRate}};
        break;
    case MissionStepKind::Speed:
        step.speedMps = v[0];
        checks = {{v[0], {0, 25, true, "speed"}}};
        break;
    case MissionStepKind::Height:
        step.heightM = v[0];
        checks = {{v[0], kHeight}};
        break;
    case MissionStepKind::Turn:
        step.radiusM = v[0];
        checks = {{v[0], {0, 500, false, "radius"}}};
        break;
    case MissionStepKind::Survey:
        step.eastM = v[0];
        step.northM = v[1];
        step.lengthM = v[2];
        step.widthM = v[3];
        step.spacingM = v[4];
        step.headingDeg = v[5];
        // The width may be 0, giving one line, while the length and the spacing must be positive.
        checks = {{v[0], kOffset},
                  {v[1], kOffset},
                  {v[2], {0, 20000, true, "length"}},
                  {v[3], {0, 20000, false, "width"}},
                  {v[4], {0, 20000, true, "spacing"}},
                  {v[5], {-360, 360, false, "heading"}}};
        break;
    case MissionStepKind::Waypoint:
        step.eastM = v[0];
        step.northM = v[1];
        checks = {{v[0], kOffset}, {v[1], kOffset}};
        break;
    case MissionStepKind::Land:
        step.rateMps = v.empty() ? 2.0 : v[0];
        checks = {{step.rateMps, kRate}};
        break;
    }
    for (const auto &[value, range] : checks)
        if (!inRange(value, range)) {
            error = rangeText(range);
            return false;
        }
    // For example, width 20000 with spacing 1 gives 20001 lines and is rejected.
    if (step.kind == MissionStepKind::Survey && surveyLineCount(step) > kMaxSurveyLines) {
        error = "survey has more than " + std::to_string(kMaxSurveyLines) + " lines";
        return false;
    }
    return true;
}

} // namespace

int surveyLineCount(const MissionStep &survey)
{
    // A spacing of 0 or less gives a single line.
    if (survey.spacingM <= 0)
        return 1;
    // A small tolerance so that WIDTH = 3 * SPACING gives four lines despite rounding.
    return 1 + static_cast<int>(std::floor(survey.widthM / survey.spacingM + 1e-9));
}

int parseMission(std::string_view text, Mission &mission, std::string &error)
{
    // The mission is reset first, so nothing from an earlier use of the object survives; after a
    // failure it holds whatever was parsed up to that point.
    mission = Mission {};
    bool haveHome = false;
    int lineNo = 0;
    std::istringstream in {std::string(text)};
    // Every line is counted, blank and comment lines included, so the numbers in errors match the
    // text.
    for (std::string line; std::getline(in, line);) {
        ++lineNo;
        // A '#' anywhere ends the line, even in the middle of a word.
        if (auto hash = line.find('#'); hash != std::string::npos)
            line.erase(hash);
        std::istringstream words(line);
        std::string keyword;
        if (!(words >> keyword))
            continue;
        std::vector<double> numbers;
        // Every word after the keyword is read as a number before the keyword is looked up, so
        // "foo x" reports 'x' rather than the unknown command.
        for (std::string w; words >> w;) {
            double v;
            if (!toNumber(w, v)) {
                error = at(lineNo, "'" + w + "' is not a number");
                return -1;
            }
            numbers.push_back(v);
        }
        if (keyword == "home") {
            if (haveHome) {
                error = at(lineNo, "home given twice");
                return -1;
            }
            // An empty step list means no command has come yet; blank and comment lines before
            // home are allowed.
            if (!mission.steps.empty()) {
                error = at(lineNo, "home must come before every other command");
                return -1;
            }
            if (numbers.size() != 3) {
                error = at(lineNo, "home takes LAT LON ALT");
                return -1;
            }
            if (std::fabs(numbers[0]) > 85 || std::fabs(numbers[1]) > 180 || std::fabs(numbers[2]) > 9000) {
                error = at(lineNo,
                           "home latitude must be within 85 degrees, longitude within 180, altitude "
                           "within 9000 m");
                return -1;
            }
            mission.homeLatitudeDeg = numbers[0];
            mission.homeLongitudeDeg = numbers[1];
            mission.homeAltitudeM = numbers[2];
            haveHome = true;
            continue;
        }
        const Command *cmd = nullptr;
        // The loop does not break early; the keywords are distinct, so at most one entry matches.
        for (const auto &c : kCommands)
            if (keyword == c.keyword)
                cmd = &c;
        if (!cmd) {
            error = at(lineNo, "unknown command '" + keyword + "'");
            return -1;
        }
        const int n = static_cast<int>(numbers.size());
        // For example, land accepts 0 or 1 numbers and survey exactly 6.
        if (n < cmd->required || n > cmd->required + cmd->optional) {
            error = at(lineNo, std::string(cmd->keyword) + " takes " + cmd->usage);
            return -1;
        }
        MissionStep step;
        step.kind = cmd->kind;
        // Lets validateMission's errors name the line.
        step.sourceLine = lineNo;
        std::string why;
        if (!fillStep(step, numbers, why)) {
            error = at(lineNo, why);
            return -1;
        }
        mission.steps.push_back(step);
    }
    if (!haveHome) {
        error = "mission has no home line";
        return -1;
    }
    // The order rules run only after the whole text has parsed, so a syntax error anywhere is
    // reported before any order error.
    return validateMission(mission, error);
}

int loadMissionFile(const std::string &path, Mission &mission, std::string &error)
{
    std::ifstream f(path);
    if (!f) {
        error = "cannot read mission file " + path;
        return -1;
    }
    std::ostringstream text;
    text << f.rdbuf();
    if (parseMission(text.str(), mission, error) != 0) {
        error = path + ": " + error;
        return -1;
    }
    return 0;
}

int validateMission(const Mission &mission, std::string &error)
{
    // The phase only moves forward: Ground, then Flying after takeoff, then Landed after land.
    enum { Ground, Flying, Landed } phase = Ground;
    auto fail = [&](const MissionStep &s, const std::string &what) {
        // Steps built in code have sourceLine 0 and get no "line N: " prefix.
        error = s.sourceLine > 0 ? at(s.sourceLine, what) : what;
        return -1;
    };
    for (const auto &s : mission.steps) {
        switch (s.kind) {
        case MissionStepKind::Wait: break;
        case MissionStepKind::TakeOff:
            if (phase != Ground)
                return fail(s, phase == Flying ? "takeoff given twice" : "takeoff after land");
            phase = Flying;
            break;
        case MissionStepKind::Speed:
        // Speed and turn are accepted before takeoff and rejected only after land.
        case MissionStepKind::Turn:
            if (phase == Landed)
                return fail(s, "only wait may follow land");
            break;
        case MissionStepKind::Height:
        case MissionStepKind::Survey:
        case MissionStepKind::Waypoint:
        case MissionStepKind::Land:
            if (phase == Ground)
                return fail(s, "aircraft must take off first");
            if (phase == Landed)
                return fail(s, s.kind == MissionStepKind::Land ? "land given twice" : "only wait may follow land");
            if (s.kind == MissionStepKind::Land)
                phase = Landed;
            break;
        }
    }
    // A mission ending on the ground never took off; one ending in flight never landed.
    if (phase != Landed) {
        error = phase == Ground ? "mission has no takeoff line" : "mission has no land line";
        return -1;
    }
    return 0;
}

const char *defaultMissionText()
{
    return R"(# Built-in survey: a field of 300 m x 120 m scanned in four lines 40 m apart.
home 47.397742 8.545594 488.0
wait 5            # parked, motors stopped
takeoff 80 4      # climb to 80 m at 4 m/s
speed 9
turn 20           # half the line spacing: each turn is a half circle
survey 30 20 300 120 40 0
land 3
wait 3
)";
}

Mission defaultMission()
{
    Mission m;
    std::string error;
    // The result is ignored, so the built-in text must parse cleanly; on an error, m holds only
    // the steps parsed before it.
    parseMission(defaultMissionText(), m, error);
    return m;
}
