#pragma once
// A stand-in for the WQ-3850 modem on a pseudo terminal: AT dialogue, restart into download
// mode behind a stable symlink, download frames into a flash buffer, and faults on request.
// Runs on a thread of its own; every public call is thread-safe.
#include "tools/modem_sim/sim_frame.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace modemsim {

struct Faults {
    // Numbers count from 1 over the run: AT command lines, and frames received.
    std::set<int> dropCommands; // no answer at all to these commands
    std::set<int> errorCommands; // "ERROR" instead of the answer
    std::set<int> dropFrames; // no answer to these frames
    std::set<int> corruptCrcFrames; // the answer's header CRC is wrong
    std::map<int, std::uint8_t> resultCodes; // the answer carries this code; the request is not applied
    std::vector<std::pair<int, int>> segErrors; // (segment, named): RC_SEG_ERROR naming `named`, once each
    bool wrongSetupMode = false; // the setup answer carries the other mode
    int silentAfterFrames = -1; // frames after this many get no answer
    std::set<int> silentAtBaud; // never answers while the line runs at these rates
    // The command is carried out but its answer is lost on the line. Never AT+UPGRADE,
    // whose answer the PC does not guard with a timer (nor for delayCommands).
    std::set<int> muteCommands;
    std::map<int, int> delayCommands; // command -> its answer goes out this many ms late
    std::set<int> corruptEtxFrames; // the answer's end byte is wrong
    std::map<int, int> garbageFrames; // frame -> this many noise bytes (no SYN) before the answer
    std::map<int, int> delayFrames; // frame -> its answer goes out this many ms late
    // The pty goes away for good this long after start (the cable pulled). Held back from a
    // "+UPAPP" to the first frame, the one wait of the PC that no timer guards.
    int pullCableAfterMs = -1;
    std::map<int, int> corruptLengths; // frame -> byte 1 to 4 (low first) of the answer's length, inverted
    // frame -> its answer goes out this many ms late, and the modem reads nothing meanwhile
    // (busy with its flash): what the PC sends in that time waits in the line.
    std::map<int, int> busyFrames;
};

struct Options {
    std::string linkPath = "/tmp/wq3850-sim/ttyWQ0";
    int baud = 115200; // the modem's rate in its normal mode
    int downloadBaud = 460800; // its rate in download mode
    bool anyBaud = false; // answer at whatever rate the line is set to
    bool throttle = false; // pace both directions to the line rate (10 bits a byte)

    std::string hwver = "SC0A1234567 V12.3.45"; // behind "+HWVER: "
    std::string ggmr = "WQ-3850_V1.2.0 Mar 17 2016 10:20:30"; // lines of the at+ggmr answer ('\n' splits)
    bool emergency = false; // at+ggmr answers "EMERGENCY"

    std::string setupBsp; // BSP text of the setup answer; empty: hwver
    DateTime bspDate { 2016, 3, 17, 10, 20, 30 };
    std::string mqv = "RBH_MQV_01.02";
    DateTime mqvDate { 2016, 3, 18, 11, 22, 33 };
    std::string thirdText = "SIM";
    std::uint64_t flashCapacity = 0x1D00000;

    bool restartOnUpapp = true; // reboot into download mode after "OK" to AT+UPAPP
    int restarts = 1; // that many times: in download mode too, "AT+UPAPP" restarts it until then
    int restartAfterMs = 100; // from the PC's read of that "OK" to the pty's close
    // Pty and link gone before the new ones appear, as a USB adapter that re-enumerates;
    // 0: new link first, then close.
    int restartGapMs = 0;
    bool portReturns = true; // false: after a restart the port never comes back
    int upappAnswerMs = 100; // without restart: "+UPAPP" this long after the PC is at the download rate

    std::string flashPath; // the received image, written at the finish
    std::string logPath; // empty: stderr when verbose
    bool verbose = false;

    Faults faults;
};

enum class Mode { Normal, Download, Binary };

struct Status {
    Mode mode = Mode::Normal;
    int lineRate = 0; // the modem's current rate
    int commands = 0; // AT command lines taken (at a matching rate)
    int frames = 0; // frames received
    std::vector<double> frameAtMs; // when each of them was read, in ms from the start
    std::size_t ignoredBytes = 0; // received at a rate the modem does not answer at
    int restarts = 0;
    int pcOpens = 0; // opens and closes of the current or an earlier slave by the PC
    int pcCloses = 0;
    int setups = 0;
    int setupMode = -1;
    std::uint64_t imageSize = 0;
    int segmentsWritten = 0; // accepted write frames, repeats included
    int finishes = 0; // accepted finish requests
    bool flashComplete = false; // every segment of the last setup written
    std::vector<std::string> commandLog; // the AT command lines, in order
    std::string slave; // current /dev/pts/N
    // Per frame received: the answer's command letter and whether it went out as a clean OK.
    std::vector<std::pair<char, bool>> answers;
    std::vector<std::string> faultsFired; // "kind what", in order
    std::string cablePulled; // empty, or where: "identify", "upapp", "binary"
    bool cablePullHeld = false; // the pull came between a "+UPAPP" and the first frame
    // Frames on the wire, both ways, and where the time between them goes.
    std::uint64_t frameBytesIn = 0;
    std::uint64_t frameBytesOut = 0;
    double pcTurnaroundMs = 0; // from an answer's last byte to the next request's first byte
    int turnarounds = 0;
    double inflateMs = 0; // the modem's own work on the write requests
    int corruptedLengths = 0; // answers sent with an inverted body-length byte
    // Requests refused by the modem's own checks: header, end byte, body, lengths, inflating.
    int malformedFrames = 0;
};

class ModemSim {
public:
    explicit ModemSim(Options options);
    ~ModemSim();
    ModemSim(const ModemSim&) = delete;
    ModemSim& operator=(const ModemSim&) = delete;

    // Opens the pty, links it and starts the thread. False with a reason on failure.
    bool start(std::string* error = nullptr);
    void stop();

    const std::string& linkPath() const { return m_opt.linkPath; }
    Status status() const;
    std::vector<std::uint8_t> flash() const;
    // Finish body as received: text 1, date 1, text 2, date 2.
    std::vector<std::uint8_t> finishBody() const;

    // Blocks until pred(status) holds or the timeout passes; true when it held.
    bool waitFor(const std::function<bool(const Status&)>& pred, std::chrono::milliseconds timeout) const;

    // Replaces the faults while running (counters keep counting).
    void setFaults(const Faults& faults);

private:
    void run();
    bool openPty(std::string* error);
    bool relink(std::string* error);
    void closePty();
    void onNotify();
    static void closeQuietly(int& fd);
    void onBytes(const std::uint8_t* p, std::size_t n);
    void onLine(std::string line);
    void onFrame(RxFrame f);
    bool answerFrame(
        int n, std::uint8_t cmd, std::uint8_t rc, std::uint16_t seg, std::vector<std::uint8_t> body);
    bool spoilAnswer(int n, const Faults& faults, std::vector<std::uint8_t>& frame);
    void refuseMalformed(int n, std::uint8_t cmd, std::uint8_t rc, std::uint16_t seg);
    void fired(const std::string& what);
    void pullCable();
    void send(const std::vector<std::uint8_t>& bytes, const char* what);
    void sendText(const std::string& text);
    void sendLater(int ms, std::vector<std::uint8_t> bytes, const char* what);
    void put(const std::vector<std::uint8_t>& bytes, const char* what);
    void noteRequestBytes(std::size_t n);
    void answerCommand(const std::string& cmd, Mode mode);
    void restartOnceRead(std::chrono::steady_clock::time_point deadline);
    void restart();
    void unlinkOwnLink();
    void announceUpapp(std::chrono::steady_clock::time_point deadline);
    Mode mode() const;
    int lineRate() const;
    void writeFlashFile();
    int slaveRate() const;
    bool answersAt(int rate) const;
    void pace(std::size_t bytes, bool continuing = false);
    bool bytesWaiting() const;
    void log(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    void changed();
    void schedule(int ms, std::function<void()> fn);

    Options m_opt;
    int m_master = -1;
    int m_slaveHold = -1; // keeps the slave side alive while no client has it open
    int m_wake = -1;
    int m_notify = -1;
    int m_watch = -1;
    std::string m_slaveName;
    std::thread m_thread;
    bool m_running = false;

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_cv;
    Status m_status;
    Faults m_faults;
    std::vector<std::uint8_t> m_flash;
    std::vector<bool> m_written;
    std::vector<std::uint8_t> m_finishBody;

    // Sim thread only.
    std::string m_line;
    FrameReader m_reader;
    std::uint32_t m_expectedSeg = 0;
    std::uint32_t m_blockCount = 0;
    bool m_restartPending = false;
    int m_restartsBegun = 0;
    std::chrono::steady_clock::time_point m_lineFree;
    std::vector<std::pair<std::chrono::steady_clock::time_point, std::function<void()>>> m_timers;
    std::FILE* m_log = nullptr;
    std::chrono::steady_clock::time_point m_t0;
    int m_answerDelayMs = 0; // for the answer of the command being handled
    bool m_muteAnswer = false;
    bool m_upappAnnounced = false; // "+UPAPP" sent, no frame yet
    bool m_pullHeld = false;
    bool m_pulled = false;
    std::chrono::steady_clock::time_point m_answeredAt {}; // last frame answer written; {} none pending
    bool m_busy = false; // a busy frame's answer is held: the line is not read
};

// Wire rates to termios constants and back; 0 / B0 for unknown.
int rateOfSpeed(unsigned speed);
unsigned speedOfRate(int rate);

} // namespace modemsim
