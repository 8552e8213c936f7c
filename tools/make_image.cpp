// wq-make-image OUT [SIZE] [BSP] [STACK] [MMI]: writes a firmware image for demos and manual tests.
#include "tools/fwimage.h"

#include <QFile>
#include <cstdio>
#include <cstdlib>

// Arguments are positional, so setting a later text needs every earlier one. The size is parsed
// with base 0, so 0x400000 works as well as decimal.
int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s OUT [SIZE] [BSP_TEXT] [STACK_TEXT] [MMI_TEXT]\n", argv[0]);
        return 2;
    }
    fwimage::Layout layout;
    if (argc > 2)
        layout.size = std::strtoull(argv[2], nullptr, 0);
    if (argc > 3)
        layout.bspText = argv[3];
    if (argc > 4)
        layout.stackText = argv[4];
    if (argc > 5)
        layout.mmiText = argv[5];
    QFile out(QString::fromLocal8Bit(argv[1]));
    // A failed open and a short write both give the same message and exit 1.
    if (!out.open(QIODevice::WriteOnly) || out.write(fwimage::build(layout)) != qint64(layout.size)) {
        std::fprintf(stderr, "cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
