#include "commands/keygen.h"

#include "commands/output.h"
#include "fs/path_text.h"
#include "signing_key.h"
#include "updater/formats/signature.h"

namespace publish::commands {

using namespace Qt::Literals::StringLiterals;
using fs::to_path;

int keygen(const Arguments &arguments)
{
    if (arguments.positional.size() != 1)
        return usage(arguments);
    const QString key = publish::generate_key(to_path(arguments.positional[0]));
    const QString id = updater::key_id(QByteArray::fromBase64(key.toLatin1()));
    json_wrote({arguments.positional[0]}, std::nullopt, std::nullopt);
    json_set(u"public_key"_s, key);
    json_set(u"key_id"_s, id);
    print(u"Wrote the private key to %1 (readable by you only; keep it out of the update "
          "directory and of version control)."_s.arg(arguments.positional[0]));
    print(u"Public key, for the launcher build:"_s);
    print(u"  -DLAUNCHER_UPDATE_PUBLIC_KEYS=%1"_s.arg(key));
    print(
        u"Its id, as launchers name it in their requests and keys-report counts it: %1"_s.arg(id));
    return 0;
}

} // namespace publish::commands
