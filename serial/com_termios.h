#pragma once
// The serial object's port settings as termios flags, and the device path of a port name.
#include "platform/wintypes.h"

#include <QString>
#include <termios.h>

namespace serial {

// "/dev/" + name unless the name already is a path.
QString DevicePath(const QString& portName);

// The termios speed constant of a baud rate; false for a rate the tty layer does not know.
bool BaudToSpeed(DWORD baud, speed_t* speed);

// Turns t (the port's current state) into the modem's settings: raw 8-bit binary I/O,
// reads that return at once with what is queued, no software flow control, CTS output flow
// control when ctsFlow & 1. Parity texts other than "NONE", "EVEN", "ODD" and stop bits
// other than 1 and 2 keep what t had. Returns 0, or EINVAL for a rate or byte size the
// port cannot take (t is then unchanged).
int ApplyComSettings(termios& t, DWORD baud, int byteSize, const QString& parity, int stopBits, int ctsFlow);

} // namespace serial
