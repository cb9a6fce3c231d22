/*
 * Installs translators per plug-in name and owns them until they are removed. The application
 * holds only raw pointers to them, so every path that drops an entry goes through remove(), which
 * unregisters the translators before destroying them. Installing starts with remove() too, which
 * keeps at most one entry per name.
 */
#include "pxr/pxr.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QLocale>
#include <QtCore/QTranslator>

#include <algorithm>

KAppTranslators::KAppTranslators(QObject *parent) : QObject(parent) { }

KAppTranslators::~KAppTranslators()
{
    // The argument refers into the entry being erased, so remove() must not read it after the
    // erase.
    while (!m_installed.empty())
        remove(m_installed.back().name);
}

void KAppTranslators::installPluginTranslation(const QString &name, const QStringList &fileNames,
                                               const void *moduleAddress)
{
    remove(name);
    const QString resources = pxr::dirs::pluginResourceDirPath(moduleAddress, name);
    const QString dir = resources + QStringLiteral("/translations");
    Installed entry;
    entry.name = name;
    // Without a resource directory the loop runs over an empty list, and dir, then just
    // "/translations", is not searched.
    for (const QString &file : resources.isEmpty() ? QStringList() : fileNames) {
        auto translator = std::make_unique<QTranslator>();
        // QTranslator::load walks the locale's UI languages (de_DE, de, ...).
        if (!translator->load(QLocale(), file, QStringLiteral("_"), dir))
            continue;
        // Qt asks the most recently installed translator first, so later files win over earlier
        // ones.
        if (QCoreApplication::instance())
            QCoreApplication::installTranslator(translator.get());
        // Moving the unique_ptr leaves the QTranslator at the address the application holds.
        entry.translators.push_back(std::move(translator));
    }
    // Recorded even when no file matched the locale, so uninstalling stays
    // symmetrical and the host can tell which plug-ins asked.
    m_installed.push_back(std::move(entry));
}

void KAppTranslators::uninstallPluginTranslation(const QString &name, const void *moduleAddress)
{
    Q_UNUSED(moduleAddress);
    remove(name);
}

QStringList KAppTranslators::installedPlugins() const
{
    QStringList names;
    for (const Installed &entry : m_installed)
        names << entry.name;
    return names;
}

void KAppTranslators::remove(const QString &name)
{
    auto it = std::find_if(m_installed.begin(), m_installed.end(),
                           [&](const Installed &entry) { return entry.name == name; });
    if (it == m_installed.end())
        return;
    if (QCoreApplication::instance()) {
        for (const auto &translator : it->translators)
            QCoreApplication::removeTranslator(translator.get());
    }
    m_installed.erase(it);
}
