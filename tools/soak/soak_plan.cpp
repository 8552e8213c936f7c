#include "tools/soak/soak_plan.h"

#include "tools/fwimage.h"

#include <random>
#include <sstream>

namespace soak {

namespace {

constexpr std::size_t kBlock = 0x10000;
// Frame and command numbers that can carry a fault; no run comes near them.
constexpr int kMaxFrames = 300;
constexpr int kMaxCommands = 200;
// Re-opens after a restart: the attempt timer and the restore wait apart, ten in a run.
constexpr int kReopenSpacingMs = 1400;
constexpr int kReopenLimit = 10;

const std::uint8_t kRefusals[] = { modemsim::code::PARSING_ERROR, modemsim::code::HEADER_CRC_ERROR,
    modemsim::code::UNCOMPRESS_ERROR, modemsim::code::ETX_ERROR, modemsim::code::UNDEFINED_ERROR,
    modemsim::code::SIZE_ERROR, modemsim::code::FLASH_ERASE_ERROR, modemsim::code::FLASH_WRITE_ERROR };

class Dice {
public:
    explicit Dice(std::uint64_t seed)
        : m_rng(seed)
    {
    }
    bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(m_rng) < p; }
    int between(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(m_rng); }

private:
    std::mt19937_64 m_rng;
};

void drawCommandFaults(Dice& dice, modemsim::Faults& f)
{
    for (int n = 1; n <= kMaxCommands; ++n) {
        if (dice.chance(0.02))
            f.muteCommands.insert(n);
        else if (dice.chance(0.02))
            f.errorCommands.insert(n);
        else if (dice.chance(0.02))
            f.delayCommands[n] = dice.between(50, 250); // the whole identification has 1000 ms
    }
}

void drawFrameFaults(Dice& dice, modemsim::Faults& f)
{
    for (int n = 1; n <= kMaxFrames; ++n) {
        if (dice.chance(0.02))
            f.dropFrames.insert(n);
        else if (dice.chance(0.01))
            f.corruptCrcFrames.insert(n);
        else if (dice.chance(0.01))
            f.corruptLengths[n] = dice.between(1, 4);
        else if (dice.chance(0.01))
            f.corruptEtxFrames.insert(n);
        else if (dice.chance(0.02))
            f.resultCodes[n] = kRefusals[dice.between(0, int(std::size(kRefusals)) - 1)];
        else if (dice.chance(0.02))
            f.delayFrames[n] = dice.between(100, 5000); // the shortest answer timer has 10 s
        else if (dice.chance(0.03))
            f.busyFrames[n] = dice.between(10500, 13000); // past the write timer; setup and finish have 30 s
        if (dice.chance(0.02))
            f.garbageFrames[n] = dice.between(1, 16); // fewer than a header: never read as one
    }
}

int drawRestarts(Dice& dice)
{
    const int r = dice.between(0, 99);
    return r < 20 ? 0 : r < 60 ? 1 : r < 85 ? 2 : 3;
}

int blocksOf(const Plan& p)
{
    const std::size_t sent = p.wholeImage ? p.imageSize : p.imageSize - fwimage::kBootloaderArea;
    return int((sent + kBlock - 1) / kBlock);
}

// Replays the engine's retransmission count over the answers: six faulted answers in a row
// since the last accepted setup or write answer end the transfer.
bool transferRunsOut(const std::vector<std::pair<char, bool>>& answers)
{
    int count = 0;
    for (const auto& [cmd, clean] : answers) {
        if (clean) {
            if (cmd == 'f')
                return false;
            count = 0;
        } else if (count == 5) {
            return true;
        } else {
            ++count;
        }
    }
    return false;
}

std::string word(const std::string& s, int index)
{
    std::istringstream in(s);
    std::string w;
    for (int i = 0; i <= index && (in >> w); ++i) {
    }
    return w;
}

} // namespace

Plan draw(std::uint64_t seed, bool longGaps)
{
    Dice dice(seed);
    Plan p;
    p.seed = seed;
    p.modemBaud = dice.chance(0.5) ? 115200 : 460800;
    p.wholeImage = dice.chance(0.5);
    // The stack area holds the image's version texts: at least 16 KiB of it.
    p.imageSize = fwimage::kBootloaderArea + kBlock * std::size_t(dice.between(0, 3))
        + std::size_t(dice.chance(0.3) ? kBlock : dice.between(0x4000, int(kBlock) - 1));
    p.restarts = drawRestarts(dice);
    p.restartGapMs = dice.between(100, 1000);
    if (longGaps && dice.chance(0.25))
        p.restartGapMs = dice.between(1000, 8000);
    drawCommandFaults(dice, p.faults);
    drawFrameFaults(dice, p.faults);
    const int blocks = blocksOf(p);
    if (blocks >= 2 && dice.chance(0.05)) {
        const int seg = dice.between(1, blocks - 1);
        p.faults.segErrors.push_back({ seg, dice.between(0, seg - 1) });
    }
    if (dice.chance(0.03))
        p.faults.pullCableAfterMs = dice.between(0, 8000);
    return p;
}

std::string describe(const Plan& p)
{
    std::ostringstream out;
    out << "modem " << p.modemBaud << ", " << (p.wholeImage ? "whole image" : "stack area") << " of "
        << p.imageSize << " bytes (" << blocksOf(p) << " segments), " << p.restarts << " restart(s)";
    if (p.restarts > 0)
        out << " with a gap of " << p.restartGapMs << " ms";
    for (const auto& [seg, named] : p.faults.segErrors)
        out << ", RC_SEG_ERROR to segment " << seg << " naming " << named;
    if (p.faults.pullCableAfterMs >= 0)
        out << ", cable pulled at " << p.faults.pullCableAfterMs << " ms";
    return out.str();
}

// Port re-opens that the restarts take: one at once, then one every 1.4 s until the port is back.
int reopensNeeded(const Plan& plan)
{
    const int perRestart = plan.restartGapMs > 0 ? 1 + (plan.restartGapMs + kReopenSpacingMs - 1) / kReopenSpacingMs : 1;
    return plan.restarts * perRestart;
}

std::set<std::string> allowedEnds(const Plan& plan, const modemsim::Status& st, bool upappSent)
{
    std::set<std::string> ends { "complete" };
    for (const std::string& f : st.faultsFired) {
        const std::string kind = word(f, 0), what = word(f, 1);
        if ((kind != "drop" && kind != "error" && kind != "mute") || what == "frame" || what == "AT+UPGRADE")
            continue;
        // A lost answer to AT+UPAPP either runs out its repeats or, lost before a restart, leaves
        // the re-opened port probed with the binary stage set; any other runs out the attempts.
        if (what == "AT+UPAPP")
            ends.insert("146");
        ends.insert("147");
    }
    // The ten re-opens a run allows, against a jitter of one either way.
    const int reopens = reopensNeeded(plan);
    if (reopens >= kReopenLimit - 1)
        ends.insert("146");
    if (reopens > kReopenLimit + 1)
        ends.erase("complete");
    if (!st.cablePulled.empty()) {
        ends.erase("complete");
        ends.insert(st.cablePulled == "identify" && !upappSent ? "147" : "146");
    }
    if (transferRunsOut(st.answers)) {
        ends.erase("complete");
        ends.insert("146");
    }
    return ends;
}

double boundSeconds(const Plan& plan, const modemsim::Status& st)
{
    // Ten connect attempts of 1.4 s, the boot-loader wait and a transfer on a busy machine.
    double bound = 45 + plan.restarts * (plan.restartGapMs / 1000.0 + 16);
    for (const std::string& f : st.faultsFired) {
        const std::string kind = word(f, 0), what = word(f, 1);
        if (kind == "delay" || kind == "busy")
            bound += std::stod(word(f, what == "frame" ? 3 : 2)) / 1000.0;
        else if (kind == "pull")
            bound += what == "binary" ? 6 * 30 : 16; // five resends 30 s apart; ten re-opens or attempts
        else if (what == "AT+UPAPP")
            bound += 63; // the first wait of 3 s and four of 15 s
        else
            bound += 31; // a connect attempt cycle or one answer timer
    }
    return bound;
}

} // namespace soak
