// wq-modem-sim: plays the WQ-3850 modem on a pty behind a symlink until interrupted.
#include "tools/modem_sim/modem_sim.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <string>

namespace {

// Prints the option summary to stderr. main exits 0 after it for --help and 2 for a bad option.
void usage(const char* argv0)
{
    std::fprintf(stderr,
        "usage: %s [options]\n"
        "  --link PATH             symlink to the pty slave (default /tmp/wq3850-sim/ttyWQ0)\n"
        "  --baud RATE             rate of the normal mode (default 115200)\n"
        "  --download-baud RATE    rate of the download mode (default 460800)\n"
        "  --any-baud              answer at whatever rate the line is set to\n"
        "  --throttle              pace traffic to the line rate\n"
        "  --hwver TEXT            text behind \"+HWVER: \"\n"
        "  --ggmr TEXT             at+ggmr answer ('\\n' in TEXT gives more lines)\n"
        "  --emergency             at+ggmr answers \"EMERGENCY\"\n"
        "  --setup-bsp TEXT        BSP text of the setup answer (default: the hwver text)\n"
        "  --mqv TEXT              MQV text of the setup answer (default RBH_MQV_01.02)\n"
        "  --no-restart            stay on the pty after AT+UPAPP and answer \"+UPAPP\" on it\n"
        "  --restart-after MS      from the PC's read of the \"OK\" to AT+UPAPP to the restart (default 100)\n"
        "  --restarts N            restart on the first N AT+UPAPP, download mode included (default 1)\n"
        "  --restart-gap MS        time without a pty and link during the restart (default 0)\n"
        "  --never-back            the port does not come back after a restart\n"
        "  --flash FILE            write the received image here at the finish\n"
        "  --log FILE              traffic log (default: stderr with -v)\n"
        "  -v, --verbose           log to stderr\n"
        "  --once                  exit after the first finished transfer\n"
        "faults (N counts from 1; options may repeat):\n"
        "  --drop-command N        no answer to the Nth AT command\n"
        "  --error-command N       \"ERROR\" to the Nth AT command\n"
        "  --drop-frame N          no answer to the Nth frame\n"
        "  --corrupt-crc N         wrong header CRC in the answer to the Nth frame\n"
        "  --result-code N:CODE    answer the Nth frame with CODE (e.g. 0xCA), not applied\n"
        "  --seg-error SEG[:NAMED] RC_SEG_ERROR naming NAMED (default SEG) to segment SEG, once\n"
        "  --wrong-setup-mode      the setup answer carries the other mode\n"
        "  --silent-after N        no answer to frames after the Nth\n"
        "  --silent-at RATE        never answer while the line runs at RATE\n"
        "  --busy-frame N:MS       answer the Nth frame MS late, reading nothing meanwhile\n",
        argv0);
}

// Base 0 takes decimal, 0x hex and leading-zero octal. Parsing stops at the first unusable
// character, so "3:0xCA" yields 3, and text without digits yields 0.
int number(const char* s) { return int(std::strtol(s, nullptr, 0)); }

} // namespace

int main(int argc, char** argv)
{
    // Long-only option values start at 1000, so they never equal the short option characters 'v'
    // and 'h' that getopt_long also returns.
    enum {
        LINK = 1000,
        BAUD,
        DLBAUD,
        ANY,
        THROTTLE,
        HWVER,
        GGMR,
        EMERG,
        SETUPBSP,
        MQV,
        NORESTART,
        RAFTER,
        RGAP,
        RESTARTS,
        NEVERBACK,
        FLASH,
        LOG,
        ONCE,
        DROPCMD,
        ERRCMD,
        DROPFRAME,
        CORRUPT,
        RESULT,
        SEGERR,
        WRONGMODE,
        SILENTAFTER,
        SILENTAT,
        BUSYFRAME
    };
    // The last field of each entry is what getopt_long returns for that option, and the all-null
    // entry ends the table.
    static const option longOpts[] = {
        { "link", required_argument, nullptr, LINK },
        { "baud", required_argument, nullptr, BAUD },
        { "download-baud", required_argument, nullptr, DLBAUD },
        { "any-baud", no_argument, nullptr, ANY },
        { "throttle", no_argument, nullptr, THROTTLE },
        { "hwver", required_argument, nullptr, HWVER },
        { "ggmr", required_argument, nullptr, GGMR },
        { "emergency", no_argument, nullptr, EMERG },
        { "setup-bsp", required_argument, nullptr, SETUPBSP },
        { "mqv", required_argument, nullptr, MQV },
        { "no-restart", no_argument, nullptr, NORESTART },
        { "restart-after", required_argument, nullptr, RAFTER },
        { "restart-gap", required_argument, nullptr, RGAP },
        { "restarts", required_argument, nullptr, RESTARTS },
        { "never-back", no_argument, nullptr, NEVERBACK },
        { "flash", required_argument, nullptr, FLASH },
        { "log", required_argument, nullptr, LOG },
        { "verbose", no_argument, nullptr, 'v' },
        { "once", no_argument, nullptr, ONCE },
        { "drop-command", required_argument, nullptr, DROPCMD },
        { "error-command", required_argument, nullptr, ERRCMD },
        { "drop-frame", required_argument, nullptr, DROPFRAME },
        { "corrupt-crc", required_argument, nullptr, CORRUPT },
        { "result-code", required_argument, nullptr, RESULT },
        { "seg-error", required_argument, nullptr, SEGERR },
        { "wrong-setup-mode", no_argument, nullptr, WRONGMODE },
        { "silent-after", required_argument, nullptr, SILENTAFTER },
        { "silent-at", required_argument, nullptr, SILENTAT },
        { "busy-frame", required_argument, nullptr, BUSYFRAME },
        { "help", no_argument, nullptr, 'h' },
        { nullptr, 0, nullptr, 0 },
    };
    modemsim::Options o;
    bool once = false;
    // Only -v and -h exist as short options. Everything else goes through the long table, and an
    // unknown option lands in default.
    for (int c; (c = getopt_long(argc, argv, "vh", longOpts, nullptr)) != -1;) {
        switch (c) {
        case LINK:
            o.linkPath = optarg;
            break;
        case BAUD:
            o.baud = number(optarg);
            break;
        case DLBAUD:
            o.downloadBaud = number(optarg);
            break;
        case ANY:
            o.anyBaud = true;
            break;
        case THROTTLE:
            o.throttle = true;
            break;
        case HWVER:
            o.hwver = optarg;
            break;
        case GGMR: {
            std::string t = optarg;
            // Turns each two-character backslash-n typed on the command line into a real newline.
            // The simulator's AT+GGMR answer later splits the text there into separate lines.
            for (std::size_t at; (at = t.find("\\n")) != std::string::npos;)
                t.replace(at, 2, "\n");
            o.ggmr = t;
            break;
        }
        case EMERG:
            o.emergency = true;
            break;
        case SETUPBSP:
            o.setupBsp = optarg;
            break;
        case MQV:
            o.mqv = optarg;
            break;
        case NORESTART:
            o.restartOnUpapp = false;
            break;
        case RAFTER:
            o.restartAfterMs = number(optarg);
            break;
        case RGAP:
            o.restartGapMs = number(optarg);
            break;
        case RESTARTS:
            o.restarts = number(optarg);
            break;
        case NEVERBACK:
            o.portReturns = false;
            break;
        case FLASH:
            o.flashPath = optarg;
            break;
        case LOG:
            o.logPath = optarg;
            break;
        case 'v':
            o.verbose = true;
            break;
        case ONCE:
            once = true;
            break;
        // Fault sets are keyed by a count starting at 1. Repeating an option adds more numbers,
        // and repeating the same number changes nothing.
        case DROPCMD:
            o.faults.dropCommands.insert(number(optarg));
            break;
        case ERRCMD:
            o.faults.errorCommands.insert(number(optarg));
            break;
        case DROPFRAME:
            o.faults.dropFrames.insert(number(optarg));
            break;
        case CORRUPT:
            o.faults.corruptCrcFrames.insert(number(optarg));
            break;
        case RESULT: {
            // The colon is required; without it the whole run is refused with the usage text.
            const char* colon = std::strchr(optarg, ':');
            if (!colon) {
                usage(argv[0]);
                return 2;
            }
            // number(optarg) reads only N, because strtol stops at the colon. The code is cut to 8
            // bits, so 0x1CA would arrive as 0xCA.
            o.faults.resultCodes[number(optarg)] = std::uint8_t(number(colon + 1));
            break;
        }
        case SEGERR: {
            const char* colon = std::strchr(optarg, ':');
            // SEG alone makes the error name SEG itself, while SEG:NAMED names a different
            // segment. Entries are appended, so one segment may be listed more than once.
            int seg = number(optarg);
            o.faults.segErrors.emplace_back(seg, colon ? number(colon + 1) : seg);
            break;
        }
        case WRONGMODE:
            o.faults.wrongSetupMode = true;
            break;
        case SILENTAFTER:
            o.faults.silentAfterFrames = number(optarg);
            break;
        case SILENTAT:
            o.faults.silentAtBaud.insert(number(optarg));
            break;
        case BUSYFRAME: {
            const char* colon = std::strchr(optarg, ':');
            if (!colon) {
                usage(argv[0]);
                return 2;
            }
            // A later --busy-frame for the same N replaces the earlier delay, since the map keeps
            // one value per frame.
            o.faults.busyFrames[number(optarg)] = number(colon + 1);
            break;
        }
        case 'h':
            usage(argv[0]);
            return 0;
        default:
            usage(argv[0]);
            return 2;
        }
    }
    // Any leftover positional argument is an error.
    if (optind != argc) {
        usage(argv[0]);
        return 2;
    }

    // Signals are taken by this thread only; the simulator's thread inherits the mask.
    sigset_t sigs;
    // This has to happen before sim.start, because a new thread copies the signal mask only when
    // it is created.
    sigemptyset(&sigs);
    sigaddset(&sigs, SIGINT);
    sigaddset(&sigs, SIGTERM);
    sigaddset(&sigs, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

    modemsim::ModemSim sim(o);
    std::string error;
    // start puts the reason into error, for example an existing non-symlink at the link path or a
    // folder that belongs to another user.
    if (!sim.start(&error)) {
        std::fprintf(stderr, "wq-modem-sim: %s\n", error.c_str());
        return 1;
    }
    // The link and its pty are printed and flushed at once, so a script reading the pipe learns
    // the device without waiting for the exit.
    std::printf("%s -> %s\n", sim.linkPath().c_str(), sim.status().slave.c_str());
    std::fflush(stdout);
    // Each wait lasts at most 200 ms, so the --once check runs about five times a second even when
    // no signal arrives.
    const timespec tick { 0, 200 * 1000 * 1000 };
    for (;;) {
        // A positive result is the number of a caught signal. A timeout returns -1 and the loop
        // goes on.
        if (sigtimedwait(&sigs, nullptr, &tick) > 0)
            break;
        if (once && sim.status().finishes > 0)
            break;
    }
    // The status is copied before stop, so the printed counters are those at the moment the loop
    // ended.
    auto st = sim.status();
    sim.stop();
    std::printf("commands %d, frames %d, restarts %d, segments %d, finishes %d\n", st.commands, st.frames,
        st.restarts, st.segmentsWritten, st.finishes);
    // With --once, ending through a signal before any finished transfer exits with 1.
    return once && st.finishes == 0 ? 1 : 0;
}
