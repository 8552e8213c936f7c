#pragma once
// Builds realistic firmware images for tests, benchmarks and the modem simulator:
// a bootloader area with the BSP text at offset 85, the scan tag followed by the stack
// text, and the MMI marker with its version and build date, in mixed compressible and
// random filler.
#include <QByteArray>
#include <cstddef>
#include <cstdint>

namespace fwimage {

inline constexpr std::size_t kBootloaderArea = 0x20000;
inline constexpr std::size_t kBspOffset = 85;
inline constexpr char kScanTag[] = "A0712639-C1F7-43ad-887E-42BA1473A4BB";
inline constexpr char kMmiMarker[] = " SOCQZ_";

struct Layout {
    std::size_t size = 4 * 1024 * 1024;
    QByteArray bspText = "SC0A1234567 V12.3.45";                   // empty: none
    QByteArray stackText = "WQ3850_TYPE_HLV_NORMAL_V1.2.3";         // empty: no scan tag
    QByteArray mmiText = "3.14_ML_HLxxx Jan 12 2016 10:11:12";      // behind the marker; empty: none
    std::size_t stackOffset = 0;  // 0: a place inside the stack area
    std::size_t mmiOffset = 0;    // 0: a place inside the stack area
    std::uint32_t seed = 1;
};

// Image bytes. Texts that do not fit into the image are left out.
QByteArray build(const Layout& layout);

// Filler only: 64 KiB blocks that alternate between repetitive, text-like and random content.
void fill(char* data, std::size_t size, std::uint32_t seed);

}  // namespace fwimage
