#pragma once

#include <QCoreApplication>
#include <QTest>

#include "updater/fetch/http_library.h"

// QTEST_GUILESS_MAIN and QTEST_MAIN for the tests that run the engine in their own process:
// libcurl is set up before the application object and any thread exist, as in the launcher.
#define LAUNCHER_TEST_MAIN_WITH(Application, TestObject)                                           \
    int main(int argc, char *argv[])                                                               \
    {                                                                                              \
        const updater::HttpLibrary http_library;                                                   \
        Application app(argc, argv);                                                               \
        app.setAttribute(Qt::AA_Use96Dpi, true);                                                   \
        TestObject test;                                                                           \
        QTEST_SET_MAIN_SOURCE_PATH                                                                 \
        return QTest::qExec(&test, argc, argv);                                                    \
    }
#define LAUNCHER_GUILESS_TEST_MAIN(TestObject) LAUNCHER_TEST_MAIN_WITH(QCoreApplication, TestObject)
#define LAUNCHER_TEST_MAIN(TestObject) LAUNCHER_TEST_MAIN_WITH(QApplication, TestObject)
