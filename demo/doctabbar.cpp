/*
 * Keeps a list of document views in step with the tabs, index for index, and turns the bar's index
 * changes into a signal naming the new and the previous document.
 */
#include "doctabbar.h"

#include "doctab.h"

KDocTabbar::KDocTabbar(QWidget *parent) : QTabBar(parent)
{
    setObjectName(QStringLiteral("demoDocTabs"));
    setDocumentMode(true);
    setTabsClosable(true);
    setExpanding(false);
    setElideMode(Qt::ElideMiddle);
    // An index that shifts while the document stays the same emits nothing.
    connect(this, &QTabBar::currentChanged, this, [this](int index) {
        KDocTab *previous = m_current;
        m_current = docTab(index);
        if (m_current != previous)
            Q_EMIT curSubWindowChanged(m_current, previous);
    });
}

int KDocTabbar::addDocTab(KDocTab *tab, const QString &label)
{
    // The list must know the tab before addTab's currentChanged arrives.
    m_tabs.append(tab);
    return addTab(label);
}

void KDocTabbar::removeDocTab(int index)
{
    if (index < 0 || index >= m_tabs.size())
        return;
    // Goes before removeTab, whose currentChanged looks up the new index here: with A closed,
    // index 0 must already mean B.
    m_tabs.remove(index);
    removeTab(index);
}

KDocTab *KDocTabbar::docTab(int index) const
{
    return index >= 0 && index < m_tabs.size() ? m_tabs[index].data() : nullptr;
}

int KDocTabbar::indexOf(const KDocTab *tab) const
{
    for (int i = 0; i < m_tabs.size(); ++i) {
        if (m_tabs[i] == tab)
            return i;
    }
    return -1;
}
