// brennoch-publish: builds, signs and checks the update directory that launchers read.
// `brennoch-publish --help` lists its commands, `brennoch-publish COMMAND --help` their options.

#include <chrono>
#include <cstdio>
#include <optional>
#include <stdexcept>

#include <QCoreApplication>

#include "command_line.h"
#include "command_table.h"
#include "commands/output.h"
#include "directory_lock.h"
#include "fs/path_text.h"
#include "local_zone.h"
#include "updater/fetch/http_library.h"

namespace {

using namespace Qt::Literals::StringLiterals;
using fs::to_path;
using publish::Arguments;

// How long a command waits for another one holding the same update directory, unless --wait
// says: a push of a large folder holds it for minutes, and only reads it.
constexpr int LOCK_WAIT_SECONDS = 300;

std::chrono::seconds lock_wait(const Arguments &arguments)
{
    if (!arguments.options.contains(u"wait"_s))
        return std::chrono::seconds(LOCK_WAIT_SECONDS);
    bool ok = false;
    const int seconds = arguments.options[u"wait"_s].toInt(&ok);
    if (!ok || seconds < 0)
        throw publish::UsageError("--wait must be a whole number of seconds");
    return std::chrono::seconds(seconds);
}

} // namespace

int main(int argc, char *argv[])
{
    // Before the threads of any command start.
    const updater::HttpLibrary http_library;
    local_zone::settle();
    QCoreApplication app(argc, argv);
    const publish::Parsed parsed =
        publish::parse_command_line(QCoreApplication::arguments().mid(1));
    if (!parsed.arguments) {
        std::fputs(qPrintable(parsed.text), parsed.code == publish::EXIT_DONE ? stdout : stderr);
        return parsed.code;
    }
    const Arguments &arguments = *parsed.arguments;
    // The parser knows no command but the table's.
    const publish::Command &command = *publish::find_command(arguments.command);
    try {
        if (arguments.flags.contains(u"json"_s))
            publish::commands::start_json(command.name);
        // One writer at a time: two publishes at once would each pack against the same latest
        // list and write the same package name with other bytes.
        std::optional<publish::DirectoryLock> lock;
        const bool writes =
            command.writes != publish::Writes::No && !arguments.flags.contains(u"dry-run"_s);
        if (writes && !arguments.positional.isEmpty()) {
            const std::filesystem::path update_dir = to_path(arguments.positional[0]);
            if (command.writes == publish::Writes::MayCreate)
                std::filesystem::create_directories(update_dir);
            lock.emplace(update_dir, lock_wait(arguments), publish::commands::print);
        }
        const int code = command.run(arguments);
        publish::commands::finish_json(code);
        return code;
    } catch (const publish::UsageError &error) {
        std::fprintf(stderr, "brennoch-publish: %s: %s\n%s", qPrintable(command.name), error.what(),
                     qPrintable(publish::usage_of(command.name)));
        publish::commands::json_append(
            u"problems"_s, QJsonObject{{u"message"_s, QString::fromUtf8(error.what())}});
        publish::commands::finish_json(publish::EXIT_USAGE);
        return publish::EXIT_USAGE;
    } catch (const std::exception &error) {
        std::fprintf(stderr, "brennoch-publish: error: %s\n", error.what());
        publish::commands::json_append(
            u"problems"_s, QJsonObject{{u"message"_s, QString::fromUtf8(error.what())}});
        publish::commands::finish_json(publish::EXIT_REFUSED);
        return publish::EXIT_REFUSED;
    }
}
