#pragma once
// One whole upgrade in this process: the engine thread, its serial object and the modem
// simulator on a real pty paced at the line rate, with the faults of the seed's plan; then
// the oracle.
#include <cstdint>
#include <string>

namespace soak {

struct RunResult {
    std::string end; // "complete", "146", "147", "0", "none" (no end), "several"
    double seconds = 0;
    std::string problems; // empty when the run kept the oracle
    std::string plan;
    std::string faults; // those that fired, in order
};

// logPath: the simulator's traffic and, for a broken run, the engine's log (empty: none).
RunResult runOnce(std::uint64_t seed, bool longGaps, const std::string& logPath);

} // namespace soak
