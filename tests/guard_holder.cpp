// Holds the single-instance guard for a test: prints "acquired" or "refused", waits for a line
// on its input, releases twice and ends.
#include <cstdio>
#include <iostream>
#include <string>

#include <QCoreApplication>

#include "single_instance_guard.h"

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    SingleInstanceGuard guard(QStringLiteral("Local\\Kestrovar_GameLauncher"));
    std::cout << (guard.acquired ? "acquired" : "refused") << std::endl;
    std::string line;
    std::getline(std::cin, line);
    guard.release();
    guard.release();
    std::cout << "released" << std::endl;
    return 0;
}
