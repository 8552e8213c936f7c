#pragma once
// The engine's worker window: the mailbox and clock of the engine thread. Every request of
// the upgrader window, every notification of the serial object and every timer arrives
// here as a message; the worker answers the upgrader window (m_pDlg) by posted or sent
// messages. Members are public, as the engine's modules read and write them directly.
//
// The image, its version records and the options the version rules read come from
// FirmwareImage; the port lists from PortDiscovery; the frame buffers from FrameProtocol.
#include "engine/frame_protocol.h"
#include "engine/messages.h"
#include "engine/port_discovery.h"
#include "engine/port_setup.h"
#include "image/firmware_image.h"
#include "image/versions.h"
#include "platform/log.h"
#include "platform/registry.h"
#include "platform/window.h"
#include "serial/com.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <vector>

class CATLog;

// FirmwareImage is the LogSink and comes before PortDiscovery, which is bound to it.
class CUpgradeWorker : public platform::Window, public FirmwareImage, public PortDiscovery, public FrameProtocol {
    Q_OBJECT
public:
    using bsp_ver_s = ::bsp_ver_s;
    using stack_ver_s = ::stack_ver_s;
    using mmi_ver_s = ::mmi_ver_s;
    using build_date_s = ::build_date_s;

    static constexpr const char* kTitle = "made by Orva";

    // Runs on the engine thread; dlg is the upgrader window. registry serves the port
    // discovery and the port setup dialog.
    explicit CUpgradeWorker(platform::HWND dlg = nullptr,
                            platform::RegistryView& registry = platform::SystemRegistry());
    ~CUpgradeWorker() override;

    // Sends the line to this window and returns once it is in the log window; kinds other
    // than LOG_KIND_TX, LOG_KIND_RX and LOG_KIND_MSG write nothing. Any thread.
    void Log(const QString& text, COLORREF colour, int kind) override;

    LRESULT OnLogMsg(WPARAM wParam, LPARAM lParam);
    LRESULT OnLogTx(WPARAM wParam, LPARAM lParam);
    LRESULT OnLogRx(WPARAM wParam, LPARAM lParam);
    LRESULT OnLogWndCtrl(WPARAM wParam, LPARAM lParam);
    LRESULT OnDevMode(WPARAM wParam, LPARAM lParam);
    LRESULT OnPortSetup(WPARAM wParam, LPARAM lParam);

    // Ends a connection: closes the port, releases the image, resets the run state, stops
    // the engine timers and, unless idsMessage is -1, sends WM_USER_BTN_CTRL (BTN_ENABLE,
    // idsMessage) to the upgrader window and waits for it.
    void Disconnect(int idsMessage) override;
    void PostBtnCtrl(WPARAM wParam, LPARAM idsMessage) override;
    void ShowBinaryVersionBox(const QString& text) override;

    void InitVariables();
    void CreateLogWindow();

    // Takes the port setup dialog's choice; called on the upgrader window's thread while
    // no start is in progress. Waits for the engine thread to log the choice.
    void SelectPort(const QString& port, const int* baud, bool hwFlow);

    // Upgrade start and connect attempts.
    LRESULT OnStartUpgrade(WPARAM wParam, LPARAM lParam);
    // One connect attempt to the chosen port, or the end of the attempts at ten.
    void ConnectRetry();
    // Stores the port that answered (profile section COMPORT).
    BOOL SavePortSettings();

    // Port scan: every candidate port probed in six passes at alternating rates. A device
    // check counts the modems; a start without a configured port connects to the only one.
    LRESULT OnStartDeviceCheck(WPARAM wParam, LPARAM lParam);
    // One scan step of a device check; the end connects only when the check was not asked for.
    void com_port_test();
    // One scan step of a start; a single device found goes straight to ConnectRetry.
    void com_port_test_init();
    // Marks the port of the current probe as answering at the current rate.
    void MarkScannedPort();
    static constexpr int kScanPasses = 6;

    // Serial events: open result, received data, DSR, port error.
    LRESULT OnComEvent(WPARAM wParam, LPARAM lParam);
    // Hands at most kRxDrainLimit lines or frames of the ring on; the rest waits.
    int ProcessRxMessages();
    static constexpr int kRxDrainLimit = 20;
    // Phases 10 and 11: the modem may restart into its download mode and its port go.
    bool InModemRestart() const;
    // Opens the port again at the rate in use, logging line (port, rate); counted against
    // kMaxMpuResets per run, beyond which the run ends.
    void ReopenAfterRestart(const QString& line);
    static constexpr int kMaxMpuResets = 10;
    // Closes the port when it is open, with its log line.
    void ClosePortLogged();

    // AT dialogue: one received text line.
    void OnAtResponse(const char* line);

    void OnTimer(UINT_PTR id);
    static constexpr int kConnectAttempts = 10;
    static constexpr int kBootLoaderRetries = 4;

    // Segment transfer.
    void SendSetupPacket();
    void OnBinaryPacket(const BYTE* frame, int len);
    void SendWritePacket();
    bool PrepareSegment();
    void SendFinishPacket();
    void ReTransmission();
    // The answer time of one 64 KiB write frame at the current baud rate.
    UINT WritePeriod() const;
    static constexpr int kReTransmissionLimit = 5;

    // The port name as log lines show it: without a device-path prefix.
    static QString DisplayPortName(const QString& port);
    // Logs "<name> timer set\n" / "<name> timer kill\n" and sets or kills the timer.
    void SetEngineTimer(UINT_PTR id, UINT elapseMs);
    void KillEngineTimer(UINT_PTR id);
    // Empty in the program. A test that plays the modem may give some timers a period of
    // its own (called on this thread with the id and the period), so that an answer its
    // modem gives is not raced by a timer on a busy machine.
    std::function<UINT(UINT_PTR id, UINT elapseMs)> m_timerPeriod;

    // Runs fn on the GUI thread and returns its result; the calling thread waits, and
    // still handles messages sent to its own windows meanwhile. Returns 0 when there is
    // no GUI thread to run it on.
    LRESULT RunOnGuiThread(const std::function<LRESULT()>& fn);

    // links
    platform::HWND m_pDlg = nullptr;
    // Runs for WM_USER_PORT_SETUP; without one the request ends as a Cancel.
    PortSetupDialog m_portSetupDialog;
    CCom m_com;
    CATLog* m_logDlg = nullptr;  // lives on the GUI thread; touch it only there

    // options (the developer mode and the forced options: FirmwareImage)
    bool m_bLogWndShown = false;
    bool m_bDataDump = false;

    // port choice
    QString m_strPortName;
    int m_nBaudRate = 0;
    int m_nSelectedBaud = 0;
    bool m_bHwFlow = false;
    bool m_bUseConfiguredPort = true;

    // run flags
    bool m_bUpgradeStarted = false;
    bool m_bDirectMode = false;
    bool m_bDeviceCheckOnly = false;

    // ports (the lists and m_comport_count: PortDiscovery)
    int m_nCurConnectRetry = 0;

    // AT dialogue
    int m_nAtPhase = 0;
    int m_nAtRetryCount = 0;
    int m_nBootLoaderRetry = 0;
    int m_nMpuResetRetry = 0;
    // A re-open after the modem's reset has not found the port yet (its result is awaited,
    // or a failed one is tried again); the reader of the lost port may have queued more
    // errors meanwhile, which must not open the port a second time.
    bool m_bReopenPending = false;
    bool m_bBinaryStage = false;

    // transfer (the frame buffers: FrameProtocol)
    int m_nCurDataCount = 0;
    int m_nReTransmissionCount = 0;
    const BYTE* m_pSegment = nullptr;
    std::uint32_t m_nSegmentLen = 0;

    // One received line (with its line end and NUL) or frame.
    static constexpr int kRxBufferSize = 299908;
    std::vector<char> m_RxBuffer = std::vector<char>(kRxBufferSize);

    // The worker's window on the GUI thread, which owns the log window.
    class GuiPeer;

protected:
    void onDestroy() override;
    bool OnAcceptedAnswer() override;

private:
    // The shared body of both step functions; init: the step belongs to a start.
    void PortScanStep(bool init);
    void AppendLog(WPARAM text, COLORREF colour, int kind);
    void ShowLogWindow(bool show);
    void ReleaseLogWindow();

    platform::RegistryView& m_registryView;
    GuiPeer* m_guiPeer = nullptr;
    platform::HWND m_hGuiPeer = nullptr;
};
