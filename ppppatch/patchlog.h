#pragma once
// The patch log: every entry goes to the window's log box and, while it is open, to the
// dated log file, which holds exactly the characters of the box, one byte per character.
#include "platform/wintypes.h"

#include <QDateTime>
#include <QString>

#include <cstdio>
#include <functional>

inline constexpr int LOG_INFO = 0;
inline constexpr int LOG_CMD = 1;
inline constexpr int LOG_RSP = 2;

// Application title: message-box caption and program name.
inline constexpr char kPatchAppTitle[] = "brinewell-ppp-patch";

// Prefix of an entry of the given kind at the given local time; any kind other than
// LOG_CMD and LOG_RSP is an INFO entry, whose prefix ends in CR LF.
QString FormatLogPrefix(int kind, const QDateTime& when);

// "./log/YYYYMMDD/Brinewell_ppp_patch_log_YYYYMMDD_hhmmss.txt", relative to the current folder.
QString LogFilePath(const QDateTime& when);

// File-error cause numbers of the class library, for the open-failure message.
int FileErrorCause(int err);

// Written by the window's thread before the sequence thread runs and after it has ended,
// and by the sequence thread in between, so the entries never interleave.
class CPatchLog {
public:
    // appendToBox receives the characters of each entry, in order; it must return once
    // they are in the box.
    using BoxAppend = std::function<void(const QString& text)>;
    explicit CPatchLog(BoxAppend appendToBox);
    ~CPatchLog();
    CPatchLog(const CPatchLog&) = delete;
    CPatchLog& operator=(const CPatchLog&) = delete;

    // Creates the folders and the file for a window opened at `when`. On failure returns
    // the message "Log File(%s) could not be opened, cause = %d\n"; empty on success.
    QString OpenLogFile(const QDateTime& when);
    void CloseLogFile();
    bool IsOpen() const;

    void WriteLog(const QString& text, int kind);
    // INFO entry, then a box with OK and the exclamation icon, captioned with the
    // application title; returns when the box has been dismissed.
    void ShowMessage(const QString& text);

private:
    void write(const QString& text);

    BoxAppend m_appendToBox;
    std::FILE* m_fileLog = nullptr;
};
