// brennoch-publish: builds, signs and checks the update directory that launchers read.
// `brennoch-publish --help` lists its commands, `brennoch-publish COMMAND --help` their options.

#include <chrono>
#include <cstdio>
#include <optional>
#include <stdexcept>

#include <QCoreApplication>
#include <QStringList>

#include "command_line.h"
#include "commands/add.h"
#include "commands/check.h"
#include "commands/keygen.h"
#include "commands/prune.h"
#include "commands/resign.h"
#include "commands/squash.h"
#include "directory_lock.h"
#include "fs/path_text.h"

namespace {

using namespace Qt::Literals::StringLiterals;
using fs::to_path;
using publish::Arguments;

// How long a command waits for another one writing the same update directory.
constexpr std::chrono::seconds LOCK_WAIT(30);

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const publish::Parsed parsed =
        publish::parse_command_line(QCoreApplication::arguments().mid(1));
    if (!parsed.arguments) {
        std::fputs(qPrintable(parsed.text), parsed.code == publish::EXIT_DONE ? stdout : stderr);
        return parsed.code;
    }
    const Arguments &arguments = *parsed.arguments;
    const QString &command = arguments.command;
    try {
        // One writer at a time: two publishes at once would each pack against the same latest
        // list and write the same package name with other bytes.
        std::optional<publish::DirectoryLock> lock;
        const bool writes =
            QStringList{u"add"_s, u"resign"_s, u"revert"_s, u"squash"_s, u"prune"_s}.contains(
                command)
            && !arguments.flags.contains(u"dry-run"_s);
        if (writes && !arguments.positional.isEmpty()) {
            const std::filesystem::path update_dir = to_path(arguments.positional[0]);
            if (command == u"add")
                std::filesystem::create_directories(update_dir);
            lock.emplace(update_dir, LOCK_WAIT);
        }
        if (command == u"keygen")
            return publish::commands::keygen(arguments);
        if (command == u"add")
            return publish::commands::add(arguments);
        if (command == u"resign")
            return publish::commands::resign(arguments);
        if (command == u"revert")
            return publish::commands::revert(arguments);
        if (command == u"squash")
            return publish::commands::squash(arguments);
        if (command == u"prune")
            return publish::commands::prune(arguments);
        return publish::commands::check(arguments);
    } catch (const std::exception &error) {
        std::fprintf(stderr, "brennoch-publish: error: %s\n", error.what());
        return publish::EXIT_REFUSED;
    }
}
