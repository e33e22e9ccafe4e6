#include "qt_catalogue.h"

#include <memory>

#include <QCoreApplication>
#include <QPointer>
#include <QTranslator>

namespace qt_catalogue {
namespace {

using namespace Qt::Literals::StringLiterals;

// The one translator this module installed, owned by the application object.
QPointer<QTranslator> installed;
QString installed_language = u"en"_s;

} // namespace

QString resource_for(const QString &language)
{
    if (language == u"pt_BR" || language == u"zh_CN")
        return u":/qt_translations/qtbase_"_s + language + u".qm"_s;
    return {};
}

bool use(const QString &language)
{
    const QString resource = resource_for(language);
    if (language == installed_language && (resource.isEmpty() || installed))
        return true;
    if (installed) {
        QCoreApplication::removeTranslator(installed);
        delete installed;
    }
    installed_language = language;
    if (resource.isEmpty())
        return true;
    auto translator = std::make_unique<QTranslator>(QCoreApplication::instance());
    if (!translator->load(resource))
        return false;
    QCoreApplication::installTranslator(translator.get());
    installed = translator.release();
    return true;
}

} // namespace qt_catalogue
