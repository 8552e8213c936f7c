/*
 * Converts the serial object's port settings into termios form. DevicePath turns a port name into
 * a device path. BaudToSpeed looks a numeric rate up in a fixed table of speed constants.
 * ApplyComSettings builds a raw-mode copy of the given termios with byte size, parity, stop bits
 * and flow control, and writes it back only when every step succeeded.
 */
#include "serial/com_termios.h"

#include <cerrno>

namespace serial {

QString DevicePath(const QString& portName)
{
    // A name starting with '/' is used as given, so "/dev/ttyS1" and "ttyS1" both give
    // "/dev/ttyS1".
    if (portName.startsWith(QLatin1Char('/')))
        return portName;
    return QStringLiteral("/dev/") + portName;
}

bool BaudToSpeed(DWORD baud, speed_t* speed)
{
    static constexpr struct {
        DWORD baud;
        speed_t speed;
    } kRates[] = {
        { 50, B50 },
        { 75, B75 },
        { 110, B110 },
        { 134, B134 },
        { 150, B150 },
        { 200, B200 },
        { 300, B300 },
        { 600, B600 },
        { 1200, B1200 },
        { 1800, B1800 },
        { 2400, B2400 },
        { 4800, B4800 },
        { 9600, B9600 },
        { 19200, B19200 },
        { 38400, B38400 },
        { 57600, B57600 },
        { 115200, B115200 },
        { 230400, B230400 },
        { 460800, B460800 },
        { 500000, B500000 },
        { 576000, B576000 },
        { 921600, B921600 },
        { 1000000, B1000000 },
        { 1152000, B1152000 },
        { 1500000, B1500000 },
        { 2000000, B2000000 },
        { 2500000, B2500000 },
        { 3000000, B3000000 },
        { 3500000, B3500000 },
        { 4000000, B4000000 },
    };
    // Exact match only: a rate not listed, such as 14400, returns false and leaves *speed
    // untouched.
    for (const auto& r : kRates) {
        if (r.baud == baud) {
            *speed = r.speed;
            return true;
        }
    }
    return false;
}

int ApplyComSettings(termios& t, DWORD baud, int byteSize, const QString& parity, int stopBits, int ctsFlow)
{
    speed_t speed;
    // Rate and byte size are checked before anything is changed, so an EINVAL return leaves t
    // exactly as passed.
    if (!BaudToSpeed(baud, &speed))
        return EINVAL;
    tcflag_t size;
    switch (byteSize) {
    case 5:
        size = CS5;
        break;
    case 6:
        size = CS6;
        break;
    case 7:
        size = CS7;
        break;
    case 8:
        size = CS8;
        break;
    default:
        return EINVAL;
    }

    termios n = t;
    // cfmakeraw clears the parity bits; a parity text we do not know keeps the port's.
    const tcflag_t keptParity = t.c_cflag & (PARENB | PARODD);
    cfmakeraw(&n);
    n.c_cflag = (n.c_cflag & ~(PARENB | PARODD)) | keptParity;

    n.c_cflag = (n.c_cflag & ~CSIZE) | size | CREAD | CLOCAL;
    if (parity == QLatin1String("NONE")) {
        n.c_cflag &= ~(PARENB | PARODD);
        n.c_iflag &= ~INPCK;
    } else if (parity == QLatin1String("EVEN")) {
        n.c_cflag = (n.c_cflag & ~PARODD) | PARENB;
        n.c_iflag |= INPCK;
    } else if (parity == QLatin1String("ODD")) {
        n.c_cflag |= PARENB | PARODD;
        n.c_iflag |= INPCK;
    }
    if (stopBits == 1)
        n.c_cflag &= ~CSTOPB;
    else if (stopBits == 2)
        n.c_cflag |= CSTOPB;

    // Only bit 0 counts: ctsFlow 3 turns CRTSCTS on, 2 turns it off.
    if (ctsFlow & 1)
        n.c_cflag |= CRTSCTS;
    else
        n.c_cflag &= ~CRTSCTS;
    n.c_iflag &= ~(IXON | IXOFF | IXANY);
    // These characters stay inert because IXON, IXOFF and IXANY are cleared just above.
    n.c_cc[VSTART] = 0x11;
    n.c_cc[VSTOP] = 0x13;
    n.c_cc[VMIN] = 0;
    n.c_cc[VTIME] = 0;

    // Input and output get the same rate; a failure here also returns before t is assigned.
    if (cfsetispeed(&n, speed) != 0 || cfsetospeed(&n, speed) != 0)
        return EINVAL;
    t = n;
    return 0;
}

} // namespace serial
