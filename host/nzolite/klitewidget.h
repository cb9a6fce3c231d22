// Base classes of the host's small floating widgets.
//
// KLiteWidgetBase is a QWidget that may be given a style of its own.
// KLiteUiDelayInit<Base> builds a widget's tree on first use (the first
// setter that needs it, or the first show) instead of in the constructor, so
// a widget that is made and dropped again costs little.
// KLiteWidgetContainerWindow is a frameless tool window that never takes
// focus and places itself against an anchor widget: show(parent, alignment)
// puts it at the aligned edge of the parent, shifted by the anchor offset.
#pragma once

#include "nzolite/nzolite.h"

#include <QtCore/QPoint>
#include <QtCore/QString>
#include <QtWidgets/QWidget>

class QShowEvent;
class QStyle;

class NZOLITE_EXPORT KLiteWidgetBase : public QWidget
{
    Q_OBJECT
public:
    // A null style keeps the application's style.
    explicit KLiteWidgetBase(QWidget *parent = nullptr, Qt::WindowFlags flags = {},
                             QStyle *style = nullptr);
};

template<typename Base> class KLiteUiDelayInit : public Base
{
public:
    using Base::Base;

    bool isUiInited() const { return m_uiInited; }

protected:
    // Builds the widget tree exactly once.
    void ensureUi()
    {
        if (m_uiInited)
            return;
        m_uiInited = true;
        initUi();
    }
    virtual void initUi() = 0;

    void showEvent(QShowEvent *event) override
    {
        ensureUi();
        Base::showEvent(event);
    }

private:
    bool m_uiInited = false;
};

class NZOLITE_EXPORT KLiteWidgetContainerWindow : public KLiteUiDelayInit<KLiteWidgetBase>
{
    Q_OBJECT
public:
    // The window type of flags is kept (a tool window when none is given);
    // frameless and no-focus are always added.
    explicit KLiteWidgetContainerWindow(QWidget *parent = nullptr, Qt::WindowFlags flags = {},
                                        QStyle *style = nullptr);

    // Added to the aligned position by show(parent, alignment).
    void setAnchorOffset(const QPoint &offset) { m_anchorOffset = offset; }
    QPoint anchorOffset() const { return m_anchorOffset; }

    // The text the window shows; subclasses put it where it belongs.
    virtual void setDefaultText(const QString &text) { m_defaultText = text; }
    QString defaultText() const { return m_defaultText; }

    // Sizes the window to its contents, moves it to the aligned edge of
    // parent's area (the primary screen's available area without a parent;
    // horizontally centred unless AlignLeft or AlignRight, at the top unless
    // AlignBottom or AlignVCenter), adds the anchor offset and shows it.
    virtual void show(QWidget *parent, Qt::Alignment alignment);
    using QWidget::show;

    // The top-left point of a window of that size aligned in area.
    static QPoint alignedTopLeft(const QRect &area, const QSize &size, Qt::Alignment alignment);

protected:
    // Places the window as show(parent, alignment) does, without showing it.
    void placeAt(QWidget *parent, Qt::Alignment alignment);

private:
    QPoint m_anchorOffset;
    QString m_defaultText;
};
