#include "engine_failure.h"

namespace publish {

using namespace Qt::Literals::StringLiterals;

QString failure_meaning(updater::FailureCode code)
{
    using updater::FailureCode;
    switch (code) {
    case FailureCode::NetworkUnavailable:
        return u"no update source could be reached"_s;
    case FailureCode::ManifestUnavailable:
        return u"no update source served an index that lists a version"_s;
    case FailureCode::ManifestInvalid:
        return u"the index is not one a launcher can read"_s;
    case FailureCode::DownloadFailed:
        return u"a file could not be downloaded from any update source"_s;
    case FailureCode::PackageCorrupted:
        return u"a package is damaged, is not the one the index names, or holds a name a "
               "launcher refuses"_s;
    case FailureCode::InstallFailed:
        return u"the game's files could not be read or written in the install"_s;
    case FailureCode::UpdateConfigurationError:
        return u"the update directory or the launcher's configuration contradicts itself"_s;
    case FailureCode::UnexpectedError:
        break;
    }
    return u"the run ended on an unexpected error"_s;
}

QString failure_meaning(const QString &code)
{
    const qsizetype index = updater::failure_codes().indexOf(code);
    return failure_meaning(index < 0 ? updater::FailureCode::UnexpectedError
                                     : static_cast<updater::FailureCode>(index));
}

QString failure_sentence(const QString &code, const QString &file, const QString &system_error)
{
    QString sentence = failure_meaning(code) + u" ("_s + code + u')';
    if (!file.isEmpty())
        sentence += u"; file: "_s + file;
    if (!system_error.isEmpty())
        sentence += u"; system error: "_s + system_error;
    return sentence;
}

QString failure_sentence(const updater::UpdateError &error)
{
    return failure_sentence(error.code(), error.file(), error.system_error());
}

} // namespace publish
