// main() for tests that need the host's application object: a
// KCoreApplication with its account service and collector, and the access
// plug-in registered under "tessaplug" as a host registers it. Web views use
// the scripted stand-in, so the tests act as the page on any platform; the
// real engine has tests of its own (tst_webengine).
#pragma once

#include "nzolite/kcoreapplication.h"
#include "nzolite/kpluginmanager.h"
#include "nzolite/kxwebviewcontainer.h"
#include "tessaplug/tessaplug.h"

#include <QtTest/QtTest>

#define LUMO_TEST_MAIN(TestObject)                                                                 \
    int main(int argc, char **argv)                                                                \
    {                                                                                              \
        KCoreApplication app(argc, argv);                                                          \
        app.setAttribute(Qt::AA_Use96Dpi, true);                                                   \
        KxWebViewContainer::setScriptedPagesForTesting(true);                                      \
        KTessaPlugin plugin;                                                                       \
        KPluginManager::registerPluginInstance(QString::fromLatin1(KTessaPlugin::registeredName),  \
                                               &plugin);                                           \
        TestObject tc;                                                                             \
        QTEST_SET_MAIN_SOURCE_PATH                                                                 \
        return QTest::qExec(&tc, argc, argv);                                                      \
    }
