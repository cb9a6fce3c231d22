// The demo editor's document tabs. Global namespace, and the signal
// curSubWindowChanged(KDocTab*,KDocTab*) emitted on every switch: the add-on
// finds a host's tab bar by this class name and ends a running fix when the
// document changes under it.
#pragma once

#include <QtCore/QPointer>
#include <QtCore/QVector>
#include <QtWidgets/QTabBar>

class KDocTab;

class KDocTabbar : public QTabBar
{
    Q_OBJECT
public:
    explicit KDocTabbar(QWidget *parent = nullptr);

    int addDocTab(KDocTab *tab, const QString &label);
    void removeDocTab(int index);
    KDocTab *docTab(int index) const;
    KDocTab *currentDocTab() const { return docTab(currentIndex()); }
    int indexOf(const KDocTab *tab) const;

Q_SIGNALS:
    void curSubWindowChanged(KDocTab *current, KDocTab *previous);

private:
    QVector<QPointer<KDocTab>> m_tabs;
    QPointer<KDocTab> m_current;
};
