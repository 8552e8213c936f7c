#pragma once
// Whether every static, push button and check box of a window that is not hidden shows its
// whole text (an icon static its whole icon) inside its rectangle, with the font it is drawn in. Statics that wrap are
// measured wrapped; blanks at the end of a text are not drawn and do not count.
#include <QAbstractButton>
#include <QCheckBox>
#include <QFontMetrics>
#include <QLabel>
#include <QPushButton>
#include <QStringList>
#include <QStyle>
#include <QStyleOptionButton>
#include <QWidget>

namespace textfit {

inline QString visibleText(QString text)
{
    while (!text.isEmpty() && text.back().isSpace())
        text.chop(1);
    return text;
}

inline QString describe(const QWidget* w, const QString& text, const QRect& needed, const QRect& room)
{
    return QStringLiteral("\"%1\" needs %2x%3, has %4x%5")
        .arg(text)
        .arg(needed.width())
        .arg(needed.height())
        .arg(room.width())
        .arg(room.height())
        + (w->objectName().isEmpty() ? QString() : QStringLiteral(" (%1)").arg(w->objectName()));
}

inline bool fits(const QRect& needed, const QRect& room)
{
    return needed.width() <= room.width() && needed.height() <= room.height();
}

// An icon static: the whole icon inside the label, and the label inside its window.
inline QString iconProblem(const QLabel* label)
{
    const QRect needed(QPoint(0, 0), label->pixmap().deviceIndependentSize().toSize());
    const bool inWindow = label->window()->rect().contains(label->geometry());
    return label->contentsRect().contains(needed) && inWindow ? QString()
                                                               : describe(label, QStringLiteral("<icon>"), needed, label->contentsRect());
}

// The label's text as it lays it out in its contents rectangle.
inline QString labelProblem(const QLabel* label)
{
    if (!label->pixmap().isNull())
        return iconProblem(label);
    const QString text = visibleText(label->text());
    if (text.isEmpty())
        return {};
    const QRect room = label->contentsRect();
    const QFontMetrics metrics(label->font());
    const QRect needed = label->wordWrap()
        ? metrics.boundingRect(QRect(0, 0, room.width(), 100000), Qt::TextWordWrap | label->alignment(), text)
        : QRect(0, 0, metrics.horizontalAdvance(text), metrics.height());
    return fits(needed, room) ? QString() : describe(label, text, needed, room);
}

// The button's text within the contents rectangle its style leaves for it.
inline QString buttonProblem(const QAbstractButton* button)
{
    QString text = visibleText(button->text());
    text.remove(QLatin1Char('&'));
    if (text.isEmpty())
        return {};
    QStyleOptionButton option;
    option.initFrom(button);
    option.rect = button->rect();
    option.text = button->text();
    const bool check = qobject_cast<const QCheckBox*>(button) != nullptr;
    const QRect room = button->style()->subElementRect(
        check ? QStyle::SE_CheckBoxContents : QStyle::SE_PushButtonContents, &option, button);
    const QFontMetrics metrics(button->font());
    const QRect needed(0, 0, metrics.horizontalAdvance(text), metrics.height());
    return fits(needed, room) ? QString() : describe(button, text, needed, room);
}

// One line for every text of the window that does not fit; empty when all fit.
inline QStringList problems(const QWidget* window)
{
    QStringList out;
    for (const QWidget* w : window->findChildren<QWidget*>()) {
        if (w->isHidden())
            continue;
        QString problem;
        if (const auto* label = qobject_cast<const QLabel*>(w))
            problem = labelProblem(label);
        else if (const auto* button = qobject_cast<const QAbstractButton*>(w))
            problem = buttonProblem(button);
        if (!problem.isEmpty())
            out << problem;
    }
    return out;
}

} // namespace textfit
