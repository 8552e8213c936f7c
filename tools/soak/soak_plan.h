#pragma once
// One soak run's plan, drawn from its seed alone, and the judgement of how it ended:
// which ends the injected faults allow and how long the engine's timers may take for them.
#include "tools/modem_sim/modem_sim.h"

#include <cstdint>
#include <set>
#include <string>

namespace soak {

struct Plan {
    std::uint64_t seed = 0;
    int modemBaud = 115200;
    bool wholeImage = false; // the modem's older bootloader makes the PC send the bootloader area too
    std::size_t imageSize = 0;
    int restarts = 0; // after the "OK" to AT+UPAPP
    int restartGapMs = 0;
    modemsim::Faults faults;
};

// longGaps: restart gaps of up to 8 s in some runs (a USB adapter that re-enumerates).
Plan draw(std::uint64_t seed, bool longGaps);
std::string describe(const Plan& plan);

// Ends as the run reports them: "complete", or the id of the box the window showed
// ("146", "147", "0" for none). upappSent: the engine wrote the download request, so a cable
// pulled while the modem had not yet read it finds the engine waiting for the restart.
std::set<std::string> allowedEnds(const Plan& plan, const modemsim::Status& st, bool upappSent);
// Seconds from the start within which the run must have ended, given the faults fired so far.
double boundSeconds(const Plan& plan, const modemsim::Status& st);

} // namespace soak
