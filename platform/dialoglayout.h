#pragma once
// How dialog templates become windows: the font that stands in for a template's font,
// dialog units converted with the base units of the font actually drawn, outer window
// sizes, and a modal run that blocks only the dialog's owner.
#include <QFont>
#include <QMargins>
#include <QRect>
#include <QSize>

#include <optional>

class QDialog;
class QWidget;

namespace platform {

// The font of a dialog template of this point size ("MS Shell Dlg" 8, "MS Shell Dlg" or
// "MS Sans Serif" 9) at 96 dpi: a face whose base units come close to the template's
// (6 x 13 at 8 pt, 7 x 15 at 9 pt), so that the windows sized in pixels hold their controls.
QFont DialogFont(int pointSize);

// The dialog base units of a font as the dialog manager derives them: the average width
// of "A".."Z" "a".."z", rounded, and the font's height; dialog units are a quarter of the
// width and an eighth of the height.
class DialogUnits {
public:
    explicit DialogUnits(const QFont& font);

    int baseX() const { return m_baseX; }
    int baseY() const { return m_baseY; }
    int x(int dlu) const;
    int y(int dlu) const;
    QRect rect(int x, int y, int cx, int cy) const;
    QSize size(int cx, int cy) const;

private:
    int m_baseX;
    int m_baseY;
};

// Sizes a top-level window so that its frame, as the window system reports it, has this
// outer size; applied again when the frame becomes known or changes (a window manager
// reports it only once it has framed the window). fixed: the user cannot resize it.
void SetOuterSize(QWidget* window, const QSize& outer, bool fixed);

// When set, stands in for the frame that a window manager reports for every window; unset
// (nullopt) goes back to the window system's report. For tests, whose platform draws no
// caption.
void SetFrameExtentsOverride(std::optional<QMargins> frame);

// The least client width at which the window's frame shows its whole caption: the caption
// in the title font beside the frame's buttons, which are sized on the title bar that the
// window system reports or, until it reports one, on an allowance. At most the screen's width.
int CaptionClientWidth(const QWidget* window);

// Shows the dialog and runs a loop of its own until it is done; returns its result.
// Unlike QDialog::exec() it blocks input only to the dialog's owner (none for an
// ownerless dialog), so boxes that other threads show meanwhile stay answerable.
int RunModalLoop(QDialog* dialog);

} // namespace platform
