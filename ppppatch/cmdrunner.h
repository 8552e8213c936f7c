#pragma once
// Runs one adb command line as a child process: no shell on the PC, the line split at
// blanks, the program found through PATH, standard output and error merged into one pipe,
// standard input /dev/null.
#include "platform/wintypes.h"

#include <QString>

class CPatchLog;

// Bytes per read and per logged chunk.
inline constexpr int kAdbChunkSize = 10239;
// A terminal that stops answering must not hold the sequence (and a closing window) for
// ever; adb's own slow commands (root, remount) finish well within this.
inline constexpr int kAdbTimeoutMs = 60000;
// No answer of the nine commands comes near this; a client that prints without end is
// stopped here instead of filling memory and the log box.
inline constexpr int kAdbOutputLimit = 1 << 20;

// TRUE when the child was started and ended by itself within timeoutMs, whatever it
// printed. FALSE when it could not be started (output untouched), or was killed at the time
// limit or once its output passed kAdbOutputLimit bytes (output holds what it printed until
// then, at most kAdbOutputLimit bytes). Logs a CMD entry and, unless noRead, the RSP
// entries; a kill adds an INFO entry that says why.
BOOL RunAdbCommand(CPatchLog& log, QString commandLine, QString& output, BOOL noRead, int timeoutMs = kAdbTimeoutMs);
