#pragma once
// Zip archives written byte by byte, for layouts no archiver makes: an end record that
// claims more entries than the central directory holds, central-directory records that
// share one local header or point into another entry's data, local headers that lie,
// records whose sizes and offset stand in a zip64 field.
#include "image/zip_reader.h"

#include <QByteArray>

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <optional>

namespace zipbytes {

inline void append16(QByteArray& b, std::uint16_t v)
{
    b.append(char(v & 0xFF));
    b.append(char(v >> 8));
}
inline void append32(QByteArray& b, std::uint32_t v)
{
    append16(b, std::uint16_t(v));
    append16(b, std::uint16_t(v >> 16));
}
inline void append64(QByteArray& b, std::uint64_t v)
{
    append32(b, std::uint32_t(v));
    append32(b, std::uint32_t(v >> 32));
}
inline void put16(QByteArray& b, qsizetype at, std::uint16_t v)
{
    b[at] = char(v & 0xFF);
    b[at + 1] = char(v >> 8);
}

// Raw deflate (no zlib header), as zip entries hold it.
inline QByteArray deflateRaw(const QByteArray& data)
{
    z_stream s {};
    if (deflateInit2(&s, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK)
        return {};
    QByteArray out(qsizetype(deflateBound(&s, uLong(data.size()))), '\0');
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.constData()));
    s.avail_in = uInt(data.size());
    s.next_out = reinterpret_cast<Bytef*>(out.data());
    s.avail_out = uInt(out.size());
    const int r = deflate(&s, Z_FINISH);
    out.resize(qsizetype(s.total_out));
    deflateEnd(&s);
    return r == Z_STREAM_END ? out : QByteArray();
}

class ZipBytes {
public:
    // What a local header says and where it stands; its central-directory record repeats it.
    struct Local {
        QByteArray name;
        std::uint32_t offset = 0;
        std::uint16_t flags = 0;
        std::uint16_t method = 0;  // 0 stored, 8 deflated
        std::uint32_t crc = 0;
        std::uint32_t compressedSize = 0;
        std::uint32_t uncompressedSize = 0;

        qsizetype dataOffset() const { return qsizetype(offset) + 30 + name.size(); }
    };

    // Appends a local header and the entry's data. An encrypted entry has only its flag set:
    // the reader refuses it before reading any data.
    Local addLocal(const QByteArray& name, const QByteArray& data, bool deflated = false,
                   bool encrypted = false)
    {
        const QByteArray stored = deflated ? deflateRaw(data) : data;
        Local l;
        l.name = name;
        l.offset = std::uint32_t(bytes.size());
        l.flags = encrypted ? 1 : 0;
        l.method = deflated ? Z_DEFLATED : 0;
        l.crc = std::uint32_t(crc32(0, reinterpret_cast<const Bytef*>(data.constData()), uInt(data.size())));
        l.compressedSize = std::uint32_t(stored.size());
        l.uncompressedSize = std::uint32_t(data.size());
        append32(bytes, 0x04034b50);
        appendCommon(bytes, l);
        bytes += name + stored;
        return l;
    }

    // Makes a local header say 0xFFFFFFFF for both sizes, as the header of an entry whose
    // sizes stand in zip64 fields does.
    static void hideLocalSizes(QByteArray& b, const Local& l)
    {
        for (qsizetype at : { qsizetype(l.offset) + 18, qsizetype(l.offset) + 22 }) {
            put16(b, at, 0xFFFF);
            put16(b, at + 2, 0xFFFF);
        }
    }

    // Fields of a record that stand in its zip64 field, the 32-bit ones saying 0xFFFFFFFF.
    enum Zip64Field : unsigned { Zip64Uncompressed = 1, Zip64Compressed = 2, Zip64Offset = 4 };

    // A central-directory record for a local header, which may be one of another archive's
    // bytes placed inside an entry of this one. uncompressedSize replaces the local header's.
    void addRecord(const Local& l, unsigned zip64 = 0, std::optional<std::uint64_t> uncompressedSize = {})
    {
        Local r = l;
        const std::uint64_t size = uncompressedSize.value_or(l.uncompressedSize);
        r.uncompressedSize = std::uint32_t(size);
        std::uint32_t offset = l.offset;
        QByteArray values;
        if (zip64 & Zip64Uncompressed) {
            append64(values, size);
            r.uncompressedSize = 0xFFFFFFFF;
        }
        if (zip64 & Zip64Compressed) {
            append64(values, l.compressedSize);
            r.compressedSize = 0xFFFFFFFF;
        }
        if (zip64 & Zip64Offset) {
            append64(values, l.offset);
            offset = 0xFFFFFFFF;
        }
        QByteArray extra;
        if (zip64) {
            append16(extra, 0x0001);
            append16(extra, std::uint16_t(values.size()));
            extra += values;
        }
        append32(m_central, 0x02014b50);
        append16(m_central, 20);  // made by: host 0
        appendCommon(m_central, r, std::uint16_t(extra.size()));
        append16(m_central, 0);  // comment length
        append16(m_central, 0);  // disk
        append16(m_central, 0);  // internal attributes
        append32(m_central, ZIP_ATTR_ARCHIVE);
        append32(m_central, offset);
        m_central += l.name + extra;
        ++m_records;
    }

    // The whole archive: local headers and data, the central directory and its end record.
    // claimed replaces the number of records; with zip64 it stands in a zip64 end record and
    // the classic one says 0xFFFF.
    QByteArray finish(std::optional<std::uint64_t> claimed = {}, bool zip64 = false) const
    {
        const std::uint64_t count = claimed.value_or(m_records);
        QByteArray z = bytes;
        const auto centralAt = std::uint32_t(z.size());
        z += m_central;
        const auto centralSize = std::uint32_t(m_central.size());
        if (zip64) {
            const auto recordAt = std::uint64_t(z.size());
            append32(z, 0x06064b50);
            append64(z, 44);
            append16(z, 45);
            append16(z, 45);
            append32(z, 0);
            append32(z, 0);
            append64(z, count);
            append64(z, count);
            append64(z, centralSize);
            append64(z, centralAt);
            append32(z, 0x07064b50);
            append32(z, 0);
            append64(z, recordAt);
            append32(z, 1);
        }
        const auto count16 = std::uint16_t(zip64 ? 0xFFFF : std::min<std::uint64_t>(count, 0xFFFF));
        append32(z, 0x06054b50);
        append16(z, 0);
        append16(z, 0);
        append16(z, count16);
        append16(z, count16);
        append32(z, centralSize);
        append32(z, centralAt);
        append16(z, 0);  // comment length
        return z;
    }

    QByteArray bytes;  // the local headers and data so far; tests may patch them

private:
    static void appendCommon(QByteArray& b, const Local& l, std::uint16_t extraLength = 0)
    {
        append16(b, 20);  // version needed
        append16(b, l.flags);
        append16(b, l.method);
        append16(b, 0);     // time 00:00:00
        append16(b, 0x21);  // date 1980-01-01
        append32(b, l.crc);
        append32(b, l.compressedSize);
        append32(b, l.uncompressedSize);
        append16(b, std::uint16_t(l.name.size()));
        append16(b, extraLength);
    }

    QByteArray m_central;
    std::uint64_t m_records = 0;
};

}  // namespace zipbytes
