#include "commands/output.h"

#include <cstdio>

namespace publish::commands {

void print(const QString &line)
{
    std::fputs(qPrintable(line + u'\n'), stdout);
    std::fflush(stdout);
}

int usage(const Arguments &arguments)
{
    std::fputs(qPrintable(publish::usage_of(arguments.command)), stderr);
    return publish::EXIT_USAGE;
}

} // namespace publish::commands
