#pragma once
// The port setup dialog: the serial ports of the serial-port map, sorted by port number,
// and the hardware flow control choice. The baud list exists but is hidden.
#include "platform/registry.h"
#include "platform/wintypes.h"

#include <QDialog>
#include <QString>

class QComboBox;
class QLabel;
class QPushButton;

inline constexpr int IDD_ADM_COM_SETUP = 129;
inline constexpr int IDC_COMBO_PORT = 1001;
inline constexpr int IDC_COMBO_BAUD = 1002;
inline constexpr int IDC_COMBO_FLOW = 1003;

inline constexpr int kMaxSerialPorts = 255;

// Slots of the serial-port names and the table of pointers into them that the sort rearranges.
using SerialPortSlots = QString[kMaxSerialPorts];
using SerialPortTable = QString* [kMaxSerialPorts];

// Fills slots with the port names of the serial-port map (at most kMaxSerialPorts, names
// that do not fit a slot passed over), points table at them sorted by the number formed by
// each name's trailing digits, and returns how many there are.
int EnumerateSerialPorts(SerialPortTable& table, SerialPortSlots& names,
                         platform::RegistryView& registry = platform::SystemRegistry());

// Runs the dialog modally over registry's ports; on OK stores its port, baud text and flow
// choice and returns true. This is the dialog that the engine runs for a port setup request.
bool RunPortSetupDialog(platform::RegistryView& registry, QString* port, QString* baud, bool* hwFlow);

class CAdmComSetup : public QDialog {
    Q_OBJECT
public:
    explicit CAdmComSetup(QWidget* pParent = nullptr, platform::RegistryView& registry = platform::SystemRegistry());
    ~CAdmComSetup() override;

    // Fills the lists and shows the dialog modally; IDOK or IDCANCEL.
    int DoModal();

    // Fills the three lists from the current values; DoModal runs it before the dialog shows.
    virtual BOOL OnInitDialog();

    // The control with a template id (IDOK, IDCANCEL, IDC_COMBO_*), or null.
    QWidget* GetDlgItem(int id) const;

    QComboBox* m_cbBaud = nullptr;
    QComboBox* m_cbPort = nullptr;
    QComboBox* m_cbFlow = nullptr;
    QString m_strPort;
    QString m_strBaud;
    QString m_strFlow;
    bool m_bFlowOn = false;

protected:
    // The selected texts of 1001, 1002 and 1003 into m_strPort, m_strBaud and m_strFlow.
    // (Loading has no counterpart: the lists are filled after the dialog is built.)
    virtual void DoDataExchange();
    void OnBnClickedOk();
    virtual void OnOK();

private:
    platform::RegistryView& m_registry;
    QPushButton* m_btnOk = nullptr;
    QPushButton* m_btnCancel = nullptr;
};
