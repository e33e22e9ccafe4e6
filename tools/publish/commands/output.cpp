#include "commands/output.h"

#include <cstdio>
#include <stdexcept>

#include <QJsonArray>
#include <QJsonDocument>

#include <unistd.h>

namespace publish::commands {

using namespace Qt::Literals::StringLiterals;

namespace {

// The document and the descriptor of the standard output it goes to; -1 without --json.
QJsonObject document;
int json_fd = -1;

} // namespace

void print(const QString &line)
{
    std::fputs(qPrintable(line + u'\n'), stdout);
    std::fflush(stdout);
}

void start_json(const QString &command)
{
    std::fflush(stdout);
    json_fd = ::dup(STDOUT_FILENO);
    if (json_fd < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0)
        throw std::runtime_error("cannot set standard output aside for --json");
    document.insert(u"command"_s, command);
}

bool json_output()
{
    return json_fd >= 0;
}

void json_set(const QString &key, const QJsonValue &value)
{
    document.insert(key, value);
}

void json_append(const QString &key, const QJsonValue &value)
{
    QJsonArray array = document.value(key).toArray();
    array.append(value);
    document.insert(key, array);
}

void json_wrote(const QStringList &files, std::optional<int> version, std::optional<qint64> serial)
{
    document.insert(u"files"_s, QJsonArray::fromStringList(files));
    document.insert(u"version"_s, version ? QJsonValue(*version) : QJsonValue());
    document.insert(u"serial"_s, serial ? QJsonValue(*serial) : QJsonValue());
}

void finish_json(int code)
{
    if (json_fd < 0)
        return;
    if (!document.contains(u"problems"_s))
        document.insert(u"problems"_s, QJsonArray());
    document.insert(u"exit_code"_s, code);
    document.insert(u"ok"_s, code == 0);
    const QByteArray text = QJsonDocument(document).toJson(QJsonDocument::Indented);
    for (qsizetype done = 0; done < text.size();) {
        const ssize_t wrote =
            ::write(json_fd, text.constData() + done, static_cast<size_t>(text.size() - done));
        if (wrote <= 0)
            break;
        done += wrote;
    }
    ::close(json_fd);
    json_fd = -1;
}

int usage(const Arguments &arguments)
{
    std::fputs(qPrintable(publish::usage_of(arguments.command)), stderr);
    return publish::EXIT_USAGE;
}

bool lists_every_file(const Arguments &arguments)
{
    if (!arguments.flags.contains(u"list"_s))
        return false;
    if (!arguments.flags.contains(u"dry-run"_s))
        throw UsageError("--list names what a dry run would do: give it with --dry-run");
    return true;
}

} // namespace publish::commands
