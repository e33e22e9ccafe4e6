#include "commands/output.h"

#include <cstdio>
#include <stdexcept>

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

bool lists_every_file(const Arguments &arguments)
{
    using namespace Qt::Literals::StringLiterals;
    if (!arguments.flags.contains(u"list"_s))
        return false;
    if (!arguments.flags.contains(u"dry-run"_s))
        throw std::runtime_error("--list names what a dry run would do: give it with --dry-run");
    return true;
}

} // namespace publish::commands
