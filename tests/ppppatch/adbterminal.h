#pragma once
// Test helpers: a terminal played by the adb stand-in (first in PATH, its file system in a
// temporary folder), a current folder of our own, and recorders for the log box and the
// message boxes.
#include "platform/messagebox.h"
#include "tests/support/box_recorder.h"

#include <QDir>
#include <QFile>
#include <QStringList>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <mutex>
#include <ostream>
#include <vector>

// Failures show texts as text.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

inline QString AdbStandinDir()
{
    return QString::fromLatin1(WQ_ADB_STANDIN_DIR);
}

inline QByteArray ReadAll(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray();
    return f.readAll();
}

inline void WriteAll(const QString& path, const QByteArray& data)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    f.write(data);
}

class AdbTerminal {
public:
    AdbTerminal()
        : m_oldPath(qgetenv("PATH"))
        , m_oldCwd(QDir::currentPath())
    {
        QDir(m_root.path()).mkpath(QStringLiteral("etc/ppp"));
        qputenv("PATH", QFile::encodeName(AdbStandinDir()) + ":" + m_oldPath);
        qputenv("WQ_ADB_ROOT", QFile::encodeName(m_root.path()));
        qputenv("WQ_ADB_TRACE", QFile::encodeName(m_cwd.filePath(QStringLiteral("adb-trace.txt"))));
        qunsetenv("WQ_ADB_FAULT");
        qunsetenv("WQ_ADB_SLOW");
        qunsetenv("WQ_ADB_FLOOD");
        qunsetenv("WQ_ADB_HOLD");
        QDir::setCurrent(m_cwd.path());
    }
    ~AdbTerminal()
    {
        QDir::setCurrent(m_oldCwd);
        qputenv("PATH", m_oldPath);
        qunsetenv("WQ_ADB_ROOT");
        qunsetenv("WQ_ADB_TRACE");
        qunsetenv("WQ_ADB_FAULT");
        qunsetenv("WQ_ADB_SLOW");
        qunsetenv("WQ_ADB_FLOOD");
        qunsetenv("WQ_ADB_HOLD");
    }

    bool available() const { return QFile::exists(AdbStandinDir() + QStringLiteral("/adb")); }
    void setScript(const QByteArray& content) { WriteAll(scriptPath(), content); }
    QByteArray script() const { return ReadAll(scriptPath()); }
    QString scriptPath() const { return m_root.filePath(QStringLiteral("etc/ppp/call-pppd")); }
    void setFault(const char* faults) { qputenv("WQ_ADB_FAULT", faults); }
    void setSlow(const char* wordAndSeconds) { qputenv("WQ_ADB_SLOW", wordAndSeconds); }
    // The command whose line holds word answers only once release() has been called.
    void hold(const char* word)
    {
        qputenv("WQ_ADB_HOLD", QByteArray(word) + ':' + QFile::encodeName(releasePath()));
    }
    void release() { WriteAll(releasePath(), "go"); }
    // The command whose line holds word prints "flood <pid>" lines until it is killed; one
    // left alone gives up after 120 s and leaves "flood-ended" in the current folder.
    void setFlood(const char* word) { qputenv("WQ_ADB_FLOOD", word); }
    // PATH without the stand-in and without any real adb.
    void hideAdb() { qputenv("PATH", QFile::encodeName(m_emptyBin.path())); }
    QString cwd() const { return m_cwd.path(); }
    // Every argument vector the stand-in received, in order.
    std::vector<QStringList> trace() const
    {
        std::vector<QStringList> calls;
        const QString text = QString::fromLatin1(ReadAll(m_cwd.filePath(QStringLiteral("adb-trace.txt"))));
        for (const QString& line : text.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
            calls.push_back(line.split(QChar(0x1f)));
        return calls;
    }

private:
    QString releasePath() const { return m_cwd.filePath(QStringLiteral("adb-release")); }

    QByteArray m_oldPath;
    QString m_oldCwd;
    QTemporaryDir m_root;
    QTemporaryDir m_cwd;
    QTemporaryDir m_emptyBin;
};

// The log box of a test: one string per entry, appended from any thread.
class RecordingBox {
public:
    void append(const QString& text)
    {
        std::lock_guard lock(m_mutex);
        m_entries.push_back(text);
    }
    QStringList entries() const
    {
        std::lock_guard lock(m_mutex);
        return m_entries;
    }
    QString text() const { return entries().join(QString()); }

private:
    mutable std::mutex m_mutex;
    QStringList m_entries;
};


// The CMD entries' command lines, in order.
inline QStringList CommandLines(const QStringList& entries)
{
    QStringList cmds;
    for (const QString& e : entries) {
        if (e.startsWith(QLatin1String("CMD [")))
            cmds << e.mid(e.indexOf(QLatin1Char('>')) + 1).chopped(2);
    }
    return cmds;
}
