// Stand-ins for the host's main window and document tab bar, found by the
// add-on through their class names (so they live in the global namespace).
#pragma once

#include <QtWidgets/QMainWindow>
#include <QtWidgets/QTabBar>

class KDocTab;

class KDocTabbar : public QTabBar
{
    Q_OBJECT
public:
    explicit KDocTabbar(QWidget *parent = nullptr) : QTabBar(parent)
    {
        connect(this, &QTabBar::currentChanged, this,
                [this] { Q_EMIT curSubWindowChanged(nullptr, nullptr); });
    }

Q_SIGNALS:
    void curSubWindowChanged(KDocTab *current, KDocTab *previous);
};

class KxPdfMainWindow : public QMainWindow
{
    Q_OBJECT
public:
    explicit KxPdfMainWindow(QWidget *parent = nullptr) : QMainWindow(parent)
    {
        tabs = new KDocTabbar(this);
        tabs->addTab(QStringLiteral("report.pdf"));
        tabs->addTab(QStringLiteral("notes.pdf"));
        setMenuWidget(tabs);
        resize(900, 700);
    }

    KDocTabbar *tabs = nullptr;
};
