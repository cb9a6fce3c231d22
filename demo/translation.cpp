#include "translation.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QLibraryInfo>
#include <QtCore/QLocale>
#include <QtCore/QTranslator>

namespace lumodemo {

void installEditorTranslation()
{
    QCoreApplication *app = QCoreApplication::instance();
    if (!app)
        return;
    // Children of the application: they stay installed as long as it lives.
    auto *own = new QTranslator(app);
    // load() walks the locale's UI languages (de_DE, de, ...); an English
    // session finds no file and keeps the source texts.
    if (own->load(QLocale(), QStringLiteral("lumodemo"), QStringLiteral("_"),
                  QCoreApplication::applicationDirPath() + QStringLiteral("/translations")))
        QCoreApplication::installTranslator(own);
    else
        delete own;
    // The buttons of Qt's dialogs (Yes, No, Cancel), where the system has them.
    auto *qt = new QTranslator(app);
    if (qt->load(QLocale(), QStringLiteral("qtbase"), QStringLiteral("_"),
                 QLibraryInfo::location(QLibraryInfo::TranslationsPath)))
        QCoreApplication::installTranslator(qt);
    else
        delete qt;
}

} // namespace lumodemo
