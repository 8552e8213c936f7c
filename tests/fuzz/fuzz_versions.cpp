// fuzz-libs: Qt6::Core
// fuzz-sources: image/versions.cpp
// Runs the version parsers over arbitrary 8-bit text windows (without a terminator, so a
// read past the window is caught): the image's BSP text, the modem's BSP answer, the image's
// stack text, the modem's stack line and the MMI window. The first byte chooses options.
#include "image/versions.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

class DiscardSink : public LogSink {
public:
    void Log(const QString& text, COLORREF, int) override { m_chars += text.size(); }

private:
    qsizetype m_chars = 0;
};

void checkFlag(std::uint8_t v)
{
    if (v > 1)
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    const std::uint8_t options = data[0];
    std::vector<char> bytes(data + 1, data + size);
    bytes.shrink_to_fit();
    const std::string_view text(bytes.data(), bytes.size());

    DiscardSink log;
    bsp_ver_s bsp {};
    versions::parse_bsp_ver(log, text, bsp, options & 1);
    checkFlag(bsp.valid);

    int marks = 0;
    bsp_ver_s target {};
    versions::parse_bsp_ver2(log, text, target, options & 1, options & 2, [&] { ++marks; });
    checkFlag(target.valid);
    if (marks > 1 || (marks && (options & 2)))
        __builtin_trap();

    stack_ver_s stack {};
    versions::parse_binary_stack_version(log, text, stack);
    checkFlag(stack.valid);
    if (::strnlen(stack.text, sizeof stack.text) == sizeof stack.text)
        __builtin_trap();

    stack_ver_s modem {};
    versions::parse_target_stack_version(text, modem);
    checkFlag(modem.valid);
    checkFlag(modem.date.valid);
    if (::strnlen(modem.text, sizeof modem.text) == sizeof modem.text)
        __builtin_trap();
    if (modem.date.valid && (modem.date.month > 12 || modem.date.year <= 1000 || modem.date.second >= 60))
        __builtin_trap();

    mmi_ver_s mmi[2] {};
    const int mode = (options >> 2) & 3;
    versions::parse_mmi_version(text, mode, mmi);
    checkFlag(mmi[0].valid);
    checkFlag(mmi[1].valid);
    if (mode > 1 && (mmi[0].valid || mmi[1].valid))
        __builtin_trap();
    return 0;
}
