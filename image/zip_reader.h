#pragma once
// Thin reader over minizip's unzip core: lists the entries of a zip archive and extracts
// one of them to an open file descriptor, to a file name or into memory.
#include "platform/wintypes.h"

#include <QString>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

// Result codes; 0 is success.
inline constexpr DWORD ZIP_OK = 0;
inline constexpr DWORD ZIP_ERR_OPEN = 0x200;           // archive or target cannot be opened/created
inline constexpr DWORD ZIP_ERR_WRITE = 0x400;          // writing to the target failed
inline constexpr DWORD ZIP_ERR_MORE_DATA = 0x600;      // memory target full, entry has more data
inline constexpr DWORD ZIP_ERR_LOCAL_HEADER = 0x700;   // local header disagrees with the central record
inline constexpr DWORD ZIP_ERR_LOCAL_EXTRA = 0x800;    // local extra field cannot be read whole
inline constexpr DWORD ZIP_ERR_PASSWORD = 0x1000;      // encrypted entry (opened without a password)
inline constexpr DWORD ZIP_ERR_ARGUMENT = 0x10000;     // bad index, kind, target or path
inline constexpr DWORD ZIP_ERR_HANDLE = 0x80000;       // not an archive-reader handle
inline constexpr DWORD ZIP_ERR_BUSY = 0x1000000;       // reader already has an archive open
inline constexpr DWORD ZIP_ERR_DATA = 0x5000000;       // reading, inflating or checking the data failed
// GetEntry's code for an entry whose central-directory record cannot be read. The records
// are walked in order, so no later entry can be reached either.
inline constexpr DWORD ZIP_ERR_UNREACHABLE = ZIP_ERR_OPEN;
// GetEntry's code for a record whose local header or data lie in those of a record read
// before it: many records can point at one entry, and each would inflate it again.
inline constexpr DWORD ZIP_ERR_OVERLAP = ZIP_ERR_LOCAL_HEADER;

inline constexpr int ZIP_TARGET_HANDLE = 1;
inline constexpr int ZIP_TARGET_FILE = 2;
inline constexpr int ZIP_TARGET_MEMORY = 3;

// Windows attribute bits as the entry record carries them.
inline constexpr DWORD ZIP_ATTR_READONLY = 0x01;
inline constexpr DWORD ZIP_ATTR_HIDDEN = 0x02;
inline constexpr DWORD ZIP_ATTR_SYSTEM = 0x04;
inline constexpr DWORD ZIP_ATTR_DIRECTORY = 0x10;
inline constexpr DWORD ZIP_ATTR_ARCHIVE = 0x20;

inline constexpr int ZIP_MAX_PATH = 260;

// Times are FILETIME values: 100 ns ticks since 1601-01-01 UTC.
struct ZipEntry {
    int index = 0;
    wchar_t name[ZIP_MAX_PATH] = {};
    DWORD attributes = 0;
    std::uint64_t lastAccessTime = 0;
    std::uint64_t creationTime = 0;
    std::uint64_t lastWriteTime = 0;
    DWORD compressedSize = 0;
    DWORD uncompressedSize = 0;
};

// The record through which the unzip core reads the archive file.
struct ZipFile {
    HANDLE handle = INVALID_HANDLE_VALUE;
    bool seekable = false;
    bool readError = false;
    DWORD initialOffset = 0;
    bool closeOnRelease = true;
    // The core reads its headers a byte at a time; a seekable file is read with pread at
    // the position below, small reads through a read-ahead window that each reader
    // operation starts afresh.
    std::uint64_t position = 0;
    std::vector<char> ahead;
    std::uint64_t aheadStart = 0;
    std::uint64_t knownEnd = UINT64_MAX; // where a read last found the end of the file
    // Where the core last positioned the file from its start; it reads each central-directory
    // record from there.
    std::uint64_t seekedTo = 0;
    // 32-bit central-directory fields by file position, as the core is to read them: the
    // values of a zip64 field in place of the 0xFFFFFFFF that stands for them.
    std::map<std::uint64_t, std::uint32_t> fieldValues;
};

ZipFile* ZipFileOpen(const wchar_t* path, DWORD* code);
unsigned ZipFileRead(void* buffer, unsigned size, unsigned count, ZipFile* file);
std::uint64_t ZipDosDateToFileTime(WORD dosDate, WORD dosTime);
void EnsureDirectory(const wchar_t* base, const wchar_t* folder);

class ZipReader {
public:
    ZipReader();
    ~ZipReader();
    ZipReader(const ZipReader&) = delete;
    ZipReader& operator=(const ZipReader&) = delete;

    DWORD Open(const wchar_t* path);
    // index -1 asks for the number of entries.
    DWORD GetEntry(int index, ZipEntry* out);
    // kind 1: target is a file descriptor cast to a pointer; kind 2: a const wchar_t* file
    // name; kind 3: a memory buffer of length bytes.
    DWORD ExtractEntry(int index, void* target, unsigned length, int kind);
    DWORD Close();
    void Destroy();

private:
    int entryCount() const;
    DWORD positionOn(int index);
    void closeOpenEntry();
    DWORD openCurrentEntry();
    DWORD extractToMemory(int index, void* buffer, unsigned length);
    DWORD extractToTarget(int index, void* target, int kind);
    DWORD copyEntryTo(int fd, const ZipEntry& entry);
    bool claimBytes(int index, std::uint64_t start, std::uint64_t end);

    void* m_core = nullptr;
    ZipFile* m_file = nullptr; // owned by the core
    int m_openEntry = -1;
    ZipEntry m_cachedEntry;
    int m_cachedIndex = -1;
    std::unique_ptr<char[]> m_copyBuffer;
    QString m_rootFolder;
    int m_currentEntry = -1;
    // The bytes [start, end) of local header and data of each record read so far, by start,
    // with the record's index. No two of them overlap.
    struct Claim {
        std::uint64_t end;
        int index;
    };
    std::map<std::uint64_t, Claim> m_claims;
};

struct ZipHandle {
    int kind = 1;
    ZipReader* reader = nullptr;
};

ZipHandle* ZipOpen(const wchar_t* path);
DWORD ZipGetEntry(ZipHandle* zip, int index, ZipEntry* out);
DWORD ZipExtractToMemory(ZipHandle* zip, int index, void* buffer, unsigned length);
DWORD ZipExtractToFile(ZipHandle* zip, int index, const wchar_t* path);
DWORD ZipClose(ZipHandle* zip);

// Conveniences for callers that hold QString paths.
ZipHandle* ZipOpen(const QString& path);
DWORD ZipExtractToFile(ZipHandle* zip, int index, const QString& path);
QString ZipEntryName(const ZipEntry& entry);
// The file-system path that an extraction to the target text writes: the reader takes a
// backslash for a separator.
QString ZipTargetPath(const QString& target);
