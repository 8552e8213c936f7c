// fuzz-libs: Qt6::Core ZLIB::ZLIB PkgConfig::MINIZIP
// fuzz-sources: image/zip_reader.cpp
// Opens the input as a zip archive, lists every entry and extracts each one into memory
// (in pieces, as far as a bound) and through the file-descriptor target into /dev/null.
#include "image/zip_reader.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kMaxEntries = 256;
constexpr unsigned kPiece = 64 * 1024;
constexpr std::size_t kMaxOutput = 1 << 20;

int archiveFd()
{
    static int fd = memfd_create("fuzz-zip", MFD_CLOEXEC);
    return fd;
}

int nullFd()
{
    static int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    return fd;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const int fd = archiveFd();
    if (fd < 0 || ftruncate(fd, 0) != 0)
        std::abort();
    for (std::size_t done = 0; done < size;) {
        const ssize_t n = pwrite(fd, data + done, size - done, off_t(done));
        if (n <= 0)
            std::abort();
        done += std::size_t(n);
    }
    const std::wstring path = L"/proc/self/fd/" + std::to_wstring(fd);
    ZipHandle* zip = ZipOpen(path.c_str());
    if (!zip)
        return 0;

    ZipEntry count;
    if (ZipGetEntry(zip, -1, &count) != ZIP_OK)
        std::abort();
    static std::vector<char> buffer(kPiece);
    const int entries = count.index < kMaxEntries ? count.index : kMaxEntries;
    for (int i = 0; i < entries; ++i) {
        ZipEntry e;
        const DWORD got = ZipGetEntry(zip, i, &e);
        // The central directory cannot be read this far; later entries cannot be reached either.
        if (got == ZIP_ERR_OPEN)
            break;
        if (got == ZIP_OK && ZipEntryName(e).size() >= ZIP_MAX_PATH)
            std::abort();
        std::size_t total = 0;
        DWORD r;
        while ((r = ZipExtractToMemory(zip, i, buffer.data(), kPiece)) == ZIP_ERR_MORE_DATA) {
            total += kPiece;
            if (total >= kMaxOutput)
                break;
        }
        if (got == ZIP_OK && e.uncompressedSize <= kMaxOutput)
            zip->reader->ExtractEntry(i, reinterpret_cast<void*>(HANDLE(nullFd())), 0, ZIP_TARGET_HANDLE);
    }
    if (ZipClose(zip) != ZIP_OK)
        std::abort();
    return 0;
}
