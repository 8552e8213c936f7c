/*
 * Builds a test firmware image that is the same for the same size and seed. fill writes seeded
 * filler block by block. build then places up to three texts over it, at fixed offsets or at
 * offsets derived from the size. place copies each text with a trailing zero byte and skips any
 * text that would run past the end, so the image keeps the requested size.
 */
#include "tools/fwimage.h"

#include <cstring>
#include <random>

namespace fwimage {

// Every random value comes from one generator drawn in a fixed order, so equal size and seed give
// equal bytes.
void fill(char* data, std::size_t size, std::uint32_t seed)
{
    std::mt19937 rng(seed);
    static constexpr std::size_t kBlock = 65536;
    static constexpr char kWords[] = "mov r0, #0x1f; ldr r1, [r2]; bl flash_write; cmp r3, r4; ";
    for (std::size_t off = 0, block = 0; off < size; off += kBlock, ++block) {
        const std::size_t n = std::min(kBlock, size - off);
        char* p = data + off;
        // Blocks cycle through three kinds. Case 0 alternates its fill value, so block 0 is zeros
        // and block 3 is 0xFF.
        switch (block % 3) {
        case 0:  // erased flash and tables
            std::memset(p, block % 2 ? 0xFF : 0x00, n);
            for (std::size_t i = 0; i + 16 <= n; i += 256)
                std::memcpy(p + i, "\x10\x20\x30\x40\x00\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a", 16);
            break;
        case 1:  // code-like, moderately compressible
            for (std::size_t i = 0; i < n; ++i)
                p[i] = (rng() % 8 == 0) ? char(rng()) : kWords[(i + block) % (sizeof kWords - 1)];
            break;
        default:  // already compressed resources
            for (std::size_t i = 0; i < n; i += 4) {
                const std::uint32_t r = rng();
                std::memcpy(p + i, &r, std::min<std::size_t>(4, n - i));
            }
        }
    }
}

static void place(QByteArray& image, std::size_t offset, const QByteArray& bytes, bool terminate)
{
    const std::size_t need = bytes.size() + (terminate ? 1 : 0);
    if (offset + need > std::size_t(image.size()))
        return;
    std::memcpy(image.data() + offset, bytes.constData(), bytes.size());
    if (terminate)
        image[qsizetype(offset + bytes.size())] = '\0';
}

QByteArray build(const Layout& layout)
{
    QByteArray image(qsizetype(layout.size), Qt::Uninitialized);
    fill(image.data(), layout.size, layout.seed);
    if (!layout.bspText.isEmpty())
        place(image, kBspOffset, layout.bspText, true);
    // The default is the larger of a spot just past the bootloader area and a third of the image.
    // For the default 4 MiB image, the third (1398101) wins.
    const std::size_t stackAt = layout.stackOffset ? layout.stackOffset : std::max<std::size_t>(kBootloaderArea + 0x400, layout.size / 3);
    if (!layout.stackText.isEmpty())
        place(image, stackAt, QByteArray(kScanTag) + layout.stackText, true);
    const std::size_t mmiAt = layout.mmiOffset ? layout.mmiOffset : std::max<std::size_t>(kBootloaderArea + 0x1000, layout.size / 2);
    if (!layout.mmiText.isEmpty())
        place(image, mmiAt, QByteArray(kMmiMarker) + layout.mmiText, true);
    return image;
}

}  // namespace fwimage
