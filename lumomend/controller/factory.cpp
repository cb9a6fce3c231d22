// The add-on's only exported function and its once-per-process translation
// set-up.
#include "controller/aireflow.h"
#include "controller/uicontroller.h"

#include "nzolite/kcoreapplication.h"
#include "pxr/pxr.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QStringList>

#include <new>

namespace lumoai {

namespace {

// An address inside this module's code, from which the host runtime finds the
// module and its translation files.
void translationAnchor() { }

const void *moduleAddress()
{
    return reinterpret_cast<const void *>(&translationAnchor);
}

KAppTranslators *hostTranslators()
{
    KCoreApplication *app = qobject_cast<KCoreApplication *>(QCoreApplication::instance());
    return app ? app->translator() : nullptr;
}

// Installs the translations when made and removes them at process exit.
struct TranslationSetup
{
    QString name = QStringLiteral("lumomend");

    TranslationSetup()
    {
        if (KAppTranslators *translators = hostTranslators())
            translators->installPluginTranslation(name, QStringList { name }, moduleAddress());
    }
    ~TranslationSetup()
    {
        if (KAppTranslators *translators = hostTranslators())
            translators->uninstallPluginTranslation(name, moduleAddress());
    }
};

void setUpTranslations()
{
    static const TranslationSetup setup;
}

} // namespace

} // namespace lumoai

extern "C" lumoai::IAiReflowUiController *lumoai_createUiController(QObject *parent)
{
    lumoai::setUpTranslations();
    auto *controller = new (std::nothrow) lumoai::KAiReflowUiController(parent);
    return controller;
}
