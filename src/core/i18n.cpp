#include "i18n.h"

#include <charconv>
#include <optional>

namespace i18n {
namespace {

using namespace Qt::Literals::StringLiterals;

constexpr std::array<Message, MESSAGE_COUNT> ENGLISH = {{
    {"access_site"_L1, u"Open Website"},
    {"access_site_sub"_L1, u"Official website"},
    {"create_account"_L1, u"Create Account"},
    {"create_account_sub"_L1, u"Register now"},
    {"play_now"_L1, u"Play Now"},
    {"maintenance"_L1, u"Maintenance"},
    {"repair"_L1, u"Repair"},
    {"repairing"_L1, u"Repairing game files..."},
    {"repairing_button"_L1, u"Repairing..."},
    {"preparing_repair"_L1, u"Preparing a full repair..."},
    {"repair_complete"_L1, u"Repair completed successfully."},
    {"repair_confirm_title"_L1, u"Repair files"},
    {"repair_confirm_message"_L1,
     u"All update packages will be downloaded and installed again. Do you want to continue?"},
    {"repair_check_confirm_message"_L1,
     u"Every game file will be checked, and whatever is missing or damaged will be downloaded "
     u"again. Do you want to continue?"},
    {"checking_files"_L1, u"Checking the game files ({index}/{count})..."},
    {"restoring_missing_files"_L1, u"Restoring missing game files..."},
    {"updating_button"_L1, u"Updating..."},
    {"checking_updates_button"_L1, u"Checking for updates..."},
    {"update_unavailable_button"_L1, u"Update unavailable"},
    {"update_not_verified_message"_L1, u"Updates must be checked before launching the game."},
    {"launcher_already_open"_L1, u"A Launcher is already open."},
    {"server_checking_button"_L1, u"Checking..."},
    {"server_maintenance_message"_L1,
     u"The server is under maintenance or is not responding. The game will not be launched."},
    {"settings"_L1, u"Settings"},
    {"language"_L1, u"Language"},
    {"auto_launch"_L1, u"Launch the game automatically after 10 seconds"},
    {"save"_L1, u"Save"},
    {"cancel"_L1, u"Cancel"},
    {"checking"_L1, u"Checking for updates..."},
    {"connecting"_L1, u"Connecting to the update server..."},
    {"connecting_url"_L1, u"Connecting to the update server..."},
    {"preparing_update"_L1, u"Preparing update..."},
    {"update_error_title"_L1, u"Unable to update"},
    {"update_failed_status"_L1, u"The game could not be updated."},
    {"network_unavailable"_L1,
     u"Could not connect to the update server. Check your internet connection and try again."},
    {"manifest_unavailable"_L1,
     u"Could not load the update information. Please try again in a few minutes."},
    {"manifest_invalid"_L1,
     u"The update information is currently unavailable. Please try again later."},
    {"download_failed"_L1,
     u"Could not download the update files. Check your connection and try again."},
    {"package_corrupted"_L1,
     u"The update package is incomplete or corrupted. Close and reopen the launcher."},
    {"install_failed"_L1,
     u"Could not install the update. Close the game and run the launcher as administrator."},
    {"update_configuration_error"_L1,
     u"The update server is temporarily unavailable. Please try again later."},
    {"unexpected_error"_L1,
     u"An unexpected error occurred while updating the game. Close and reopen the launcher."},
    {"error_hint"_L1, u"Check your connection and try again in a few minutes."},
    {"downloading"_L1, u"Downloading {file} ({index}/{count})"},
    {"extracting"_L1, u"Extracting {file}..."},
    {"installing"_L1, u"Installing version {version}..."},
    {"updated"_L1, u"Game updated to version {version}."},
    {"up_to_date"_L1, u"Your game is already up to date."},
    {"ready_offline"_L1, u"Update check failed. You can still launch the game."},
    {"missing_game"_L1, u"game.exe was not found beside the launcher executable."},
    {"launch_error"_L1, u"Could not launch game.exe:\n{error}"},
    {"update_error"_L1, u"Update error:\n{error}"},
    {"local_version"_L1, u"Local: {version}"},
    {"latest_version"_L1, u"Server: {version}"},
    {"remaining"_L1, u"{count} package(s) remaining"},
    {"done"_L1, u"Completed"},
    {"waiting"_L1, u"Waiting..."},
    {"mb_line"_L1, u"{downloaded:.1f} MB of {total:.1f} MB  \u2022  {speed:.1f} MB/s"},
    {"mb_unknown"_L1, u"{downloaded:.1f} MB  \u2022  {speed:.1f} MB/s"},
    {"opening_in"_L1, u"Update completed. Launching the game in {seconds}s..."},
    {"settings_save_failed"_L1,
     u"Your settings could not be saved. They apply until the launcher is closed."},
    {"progress_name"_L1, u"Update progress"},
    {"package_hint"_L1, u"The files arrived damaged. Reopen the launcher to download them again."},
    {"install_hint"_L1, u"Close the game, make sure the disk has free space, and try again."},
    {"general_hint"_L1, u"Try again later. If it keeps happening, contact the game's support."},
    {"waiting_for_server"_L1, u"Waiting for the update server to answer..."},
    {"trying_next_source"_L1, u"The update server did not answer. Trying another address..."},
    {"server_updating"_L1, u"The update server is being updated. Waiting..."},
    {"server_updating_message"_L1,
     u"The update server is being updated. Please try again in a few minutes."},
    {"server_updating_hint"_L1, u"A new version is being published. Try again in a few minutes."},
    {"update_unverified"_L1, u"The update could not be verified."},
    {"update_unverified_message"_L1,
     u"The update could not be verified, so nothing was installed. Please try again later."},
    {"update_unverified_hint"_L1, u"What the server sent is not signed by the game. If it keeps "
                                  u"happening, contact the game's support."},
    {"game_running"_L1, u"{game} is running. Close the game to update it."},
    {"game_already_running_message"_L1, u"{game} is already running."},
    {"file_in_use"_L1, u"{file} is in use by another program."},
    {"file_in_use_message"_L1, u"Could not update {file}: another program keeps it open. Close "
                               u"the program holding it and try again."},
    {"file_in_use_hint"_L1, u"Close the program that has {file} open, such as an editor or a "
                            u"virus scan, and try again."},
}};

constexpr std::array<Message, MESSAGE_COUNT> PORTUGUESE = {{
    {"access_site"_L1, u"Acessar Site"},
    {"access_site_sub"_L1, u"Site oficial"},
    {"create_account"_L1, u"Criar Conta"},
    {"create_account_sub"_L1, u"Cadastre-se agora"},
    {"play_now"_L1, u"Jogar Agora"},
    {"maintenance"_L1, u"Manutenção"},
    {"repair"_L1, u"Reparar"},
    {"repairing"_L1, u"Reparando os arquivos do jogo..."},
    {"repairing_button"_L1, u"Reparando..."},
    {"preparing_repair"_L1, u"Preparando um reparo completo..."},
    {"repair_complete"_L1, u"Reparo concluído com sucesso."},
    {"repair_confirm_title"_L1, u"Reparar arquivos"},
    {"repair_confirm_message"_L1,
     u"Todos os pacotes de atualização serão baixados e instalados novamente. Deseja continuar?"},
    {"repair_check_confirm_message"_L1,
     u"Todos os arquivos do jogo serão verificados, e o que estiver faltando ou danificado será "
     u"baixado novamente. Deseja continuar?"},
    {"checking_files"_L1, u"Verificando os arquivos do jogo ({index}/{count})..."},
    {"restoring_missing_files"_L1, u"Restaurando arquivos do jogo que faltam..."},
    {"updating_button"_L1, u"Atualizando..."},
    {"checking_updates_button"_L1, u"Verificando atualizações..."},
    {"update_unavailable_button"_L1, u"Atualização indisponível"},
    {"update_not_verified_message"_L1,
     u"É preciso verificar as atualizações antes de abrir o jogo."},
    {"launcher_already_open"_L1, u"Já tem um Launcher aberto."},
    {"server_checking_button"_L1, u"Verificando..."},
    {"server_maintenance_message"_L1,
     u"O servidor está em manutenção ou não está respondendo. O jogo não será aberto."},
    {"settings"_L1, u"Configurações"},
    {"language"_L1, u"Idioma"},
    {"auto_launch"_L1, u"Abrir o jogo automaticamente após 10 segundos"},
    {"save"_L1, u"Salvar"},
    {"cancel"_L1, u"Cancelar"},
    {"checking"_L1, u"Verificando atualizações..."},
    {"connecting"_L1, u"Conectando ao servidor de atualização..."},
    {"connecting_url"_L1, u"Conectando ao servidor de atualização..."},
    {"preparing_update"_L1, u"Preparando a atualização..."},
    {"update_error_title"_L1, u"Não foi possível atualizar"},
    {"update_failed_status"_L1, u"Não foi possível atualizar o jogo."},
    {"network_unavailable"_L1,
     u"Não foi possível conectar ao servidor de atualização. Verifique sua conexão com a "
     u"internet e tente novamente."},
    {"manifest_unavailable"_L1,
     u"Não foi possível carregar as informações de atualização. Tente novamente em alguns "
     u"minutos."},
    {"manifest_invalid"_L1,
     u"As informações de atualização estão indisponíveis no momento. Tente novamente mais "
     u"tarde."},
    {"download_failed"_L1,
     u"Não foi possível baixar os arquivos de atualização. Verifique sua conexão e tente "
     u"novamente."},
    {"package_corrupted"_L1,
     u"O pacote de atualização está incompleto ou corrompido. Feche e abra o launcher "
     u"novamente."},
    {"install_failed"_L1,
     u"Não foi possível instalar a atualização. Feche o jogo e execute o launcher como "
     u"administrador."},
    {"update_configuration_error"_L1,
     u"O servidor de atualização está temporariamente indisponível. Tente novamente mais "
     u"tarde."},
    {"unexpected_error"_L1,
     u"Ocorreu um erro inesperado ao atualizar o jogo. Feche e abra o launcher novamente."},
    {"error_hint"_L1, u"Verifique sua conexão e tente novamente em alguns minutos."},
    {"downloading"_L1, u"Baixando {file} ({index}/{count})"},
    {"extracting"_L1, u"Extraindo {file}..."},
    {"installing"_L1, u"Instalando versão {version}..."},
    {"updated"_L1, u"Jogo atualizado para a versão {version}."},
    {"up_to_date"_L1, u"Seu jogo já está atualizado."},
    {"ready_offline"_L1, u"A verificação de atualizações falhou. Você ainda pode abrir o jogo."},
    {"missing_game"_L1, u"O arquivo game.exe não foi encontrado na pasta raiz do launcher."},
    {"launch_error"_L1, u"Não foi possível abrir o game.exe:\n{error}"},
    {"update_error"_L1, u"Erro de atualização:\n{error}"},
    {"local_version"_L1, u"Local: {version}"},
    {"latest_version"_L1, u"Servidor: {version}"},
    {"remaining"_L1, u"{count} pacote(s) restante(s)"},
    {"done"_L1, u"Concluído"},
    {"waiting"_L1, u"Aguardando..."},
    {"mb_line"_L1, u"{downloaded:.1f} MB de {total:.1f} MB  \u2022  {speed:.1f} MB/s"},
    {"mb_unknown"_L1, u"{downloaded:.1f} MB  \u2022  {speed:.1f} MB/s"},
    {"opening_in"_L1, u"Atualização concluída. Abrindo o jogo em {seconds}s..."},
    {"settings_save_failed"_L1,
     u"Não foi possível salvar suas configurações. Elas valem até o launcher ser fechado."},
    {"progress_name"_L1, u"Progresso da atualização"},
    {"package_hint"_L1,
     u"Os arquivos chegaram danificados. Reabra o launcher para baixá-los novamente."},
    {"install_hint"_L1, u"Feche o jogo, verifique se há espaço livre no disco e tente novamente."},
    {"general_hint"_L1,
     u"Tente novamente mais tarde. Se continuar acontecendo, fale com o suporte do jogo."},
    {"waiting_for_server"_L1, u"Aguardando a resposta do servidor de atualização..."},
    {"trying_next_source"_L1,
     u"O servidor de atualização não respondeu. Tentando outro endereço..."},
    {"server_updating"_L1, u"O servidor de atualização está sendo atualizado. Aguardando..."},
    {"server_updating_message"_L1,
     u"O servidor de atualização está sendo atualizado. Tente novamente em alguns minutos."},
    {"server_updating_hint"_L1,
     u"Uma nova versão está sendo publicada. Tente novamente em alguns minutos."},
    {"update_unverified"_L1, u"Não foi possível verificar a atualização."},
    {"update_unverified_message"_L1,
     u"Não foi possível verificar a atualização; nada foi instalado. Tente novamente mais tarde."},
    {"update_unverified_hint"_L1, u"O que o servidor enviou não foi assinado pelo jogo. Se "
                                  u"continuar, fale com o suporte do jogo."},
    {"game_running"_L1, u"{game} está em execução. Feche o jogo para atualizá-lo."},
    {"game_already_running_message"_L1, u"{game} já está em execução."},
    {"file_in_use"_L1, u"{file} está em uso por outro programa."},
    {"file_in_use_message"_L1, u"Não foi possível atualizar {file}: outro programa o mantém "
                               u"aberto. Feche o programa que o está usando e tente novamente."},
    {"file_in_use_hint"_L1, u"Feche o programa que está com {file} aberto, como um editor ou uma "
                            u"verificação de vírus, e tente novamente."},
}};

constexpr std::array<Message, MESSAGE_COUNT> CHINESE = {{
    {"access_site"_L1, u"访问官网"},
    {"access_site_sub"_L1, u"官方网站"},
    {"create_account"_L1, u"创建账号"},
    {"create_account_sub"_L1, u"立即注册"},
    {"play_now"_L1, u"开始游戏"},
    {"maintenance"_L1, u"维护中"},
    {"repair"_L1, u"修复"},
    {"repairing"_L1, u"正在修复游戏文件..."},
    {"repairing_button"_L1, u"正在修复..."},
    {"preparing_repair"_L1, u"正在准备完整修复..."},
    {"repair_complete"_L1, u"修复已成功完成。"},
    {"repair_confirm_title"_L1, u"修复文件"},
    {"repair_confirm_message"_L1, u"所有更新包都将重新下载并安装。是否继续？"},
    {"repair_check_confirm_message"_L1,
     u"将检查所有游戏文件，缺失或损坏的文件将重新下载。是否继续？"},
    {"checking_files"_L1, u"正在检查游戏文件（{index}/{count}）..."},
    {"restoring_missing_files"_L1, u"正在恢复缺失的游戏文件..."},
    {"updating_button"_L1, u"正在更新..."},
    {"checking_updates_button"_L1, u"正在检查更新..."},
    {"update_unavailable_button"_L1, u"无法更新"},
    {"update_not_verified_message"_L1, u"启动游戏前必须先检查更新。"},
    {"launcher_already_open"_L1, u"启动器已经在运行。"},
    {"server_checking_button"_L1, u"正在检查..."},
    {"server_maintenance_message"_L1, u"服务器正在维护或没有响应，游戏将不会启动。"},
    {"settings"_L1, u"设置"},
    {"language"_L1, u"语言"},
    {"auto_launch"_L1, u"更新完成 10 秒后自动启动游戏"},
    {"save"_L1, u"保存"},
    {"cancel"_L1, u"取消"},
    {"checking"_L1, u"正在检查更新..."},
    {"connecting"_L1, u"正在连接更新服务器..."},
    {"connecting_url"_L1, u"正在连接更新服务器..."},
    {"preparing_update"_L1, u"正在准备更新..."},
    {"update_error_title"_L1, u"无法更新"},
    {"update_failed_status"_L1, u"游戏更新失败。"},
    {"network_unavailable"_L1, u"无法连接到更新服务器。请检查网络连接后重试。"},
    {"manifest_unavailable"_L1, u"无法加载更新信息。请过几分钟再试。"},
    {"manifest_invalid"_L1, u"更新信息暂时不可用。请稍后再试。"},
    {"download_failed"_L1, u"无法下载更新文件。请检查网络连接后重试。"},
    {"package_corrupted"_L1, u"更新包不完整或已损坏。请关闭并重新打开启动器。"},
    {"install_failed"_L1, u"无法安装更新。请关闭游戏，并以管理员身份运行启动器。"},
    {"update_configuration_error"_L1, u"更新服务器暂时不可用。请稍后再试。"},
    {"unexpected_error"_L1, u"更新游戏时发生意外错误。请关闭并重新打开启动器。"},
    {"error_hint"_L1, u"请检查网络连接，几分钟后再试。"},
    {"downloading"_L1, u"正在下载 {file}（{index}/{count}）"},
    {"extracting"_L1, u"正在解压 {file}..."},
    {"installing"_L1, u"正在安装版本 {version}..."},
    {"updated"_L1, u"游戏已更新到版本 {version}。"},
    {"up_to_date"_L1, u"游戏已是最新版本。"},
    {"ready_offline"_L1, u"检查更新失败。你仍然可以启动游戏。"},
    {"missing_game"_L1, u"启动器根目录中未找到 game.exe。"},
    {"launch_error"_L1, u"无法启动 game.exe：\n{error}"},
    {"update_error"_L1, u"更新错误：\n{error}"},
    {"local_version"_L1, u"本地：{version}"},
    {"latest_version"_L1, u"服务器：{version}"},
    {"remaining"_L1, u"剩余 {count} 个更新包"},
    {"done"_L1, u"已完成"},
    {"waiting"_L1, u"等待中..."},
    {"mb_line"_L1, u"{downloaded:.1f} MB / {total:.1f} MB  \u2022  {speed:.1f} MB/s"},
    {"mb_unknown"_L1, u"{downloaded:.1f} MB  \u2022  {speed:.1f} MB/s"},
    {"opening_in"_L1, u"更新完成，将在 {seconds} 秒后启动游戏..."},
    {"settings_save_failed"_L1, u"无法保存你的设置。这些设置在关闭启动器之前有效。"},
    {"progress_name"_L1, u"更新进度"},
    {"package_hint"_L1, u"下载的文件已损坏。请重新打开启动器以重新下载。"},
    {"install_hint"_L1, u"请关闭游戏，确认磁盘有可用空间，然后重试。"},
    {"general_hint"_L1, u"请稍后再试。如果问题持续出现，请联系游戏客服。"},
    {"waiting_for_server"_L1, u"正在等待更新服务器响应..."},
    {"trying_next_source"_L1, u"更新服务器没有响应，正在尝试其他地址..."},
    {"server_updating"_L1, u"更新服务器正在更新，请稍候..."},
    {"server_updating_message"_L1, u"更新服务器正在更新，请几分钟后再试。"},
    {"server_updating_hint"_L1, u"新版本正在发布中，请几分钟后再试。"},
    {"update_unverified"_L1, u"无法验证此更新。"},
    {"update_unverified_message"_L1, u"无法验证此更新，未安装任何内容。请稍后再试。"},
    {"update_unverified_hint"_L1,
     u"服务器发送的内容没有游戏的签名。如果问题持续出现，请联系游戏客服。"},
    {"game_running"_L1, u"{game} 正在运行。请关闭游戏以进行更新。"},
    {"game_already_running_message"_L1, u"{game} 已在运行。"},
    {"file_in_use"_L1, u"{file} 正被其他程序使用。"},
    {"file_in_use_message"_L1,
     u"无法更新 {file}：另一个程序正在占用它。请关闭占用该文件的程序后重试。"},
    {"file_in_use_hint"_L1, u"请关闭打开 {file} 的程序（例如编辑器或病毒扫描），然后重试。"},
}};

std::optional<QStringView> find_text(LanguageTable table, QStringView key)
{
    for (const Message &message : table) {
        if (message.key == key)
            return message.text;
    }
    return std::nullopt;
}

LanguageTable table_of(QStringView language)
{
    for (const Language &entry : TRANSLATIONS) {
        if (entry.code == language)
            return entry.table;
    }
    return ENGLISH;
}

// Fixed-point with one decimal, correctly rounded from the exact binary value (ties to even),
// with a full stop whatever the locale.
std::optional<QString> format_one_decimal(const QVariant &value)
{
    double number = 0.0;
    switch (value.typeId()) {
    case QMetaType::Double:
    case QMetaType::Float:
        number = value.toDouble();
        break;
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::Short:
    case QMetaType::UShort:
        number = static_cast<double>(value.toLongLong());
        break;
    default:
        return std::nullopt;
    }
    char buffer[400];
    const auto [end, error] =
        std::to_chars(std::begin(buffer), std::end(buffer), number, std::chars_format::fixed, 1);
    if (error != std::errc())
        return std::nullopt;
    return QString::fromLatin1(buffer, end - buffer);
}

std::optional<QString> format_plain(const QVariant &value)
{
    switch (value.typeId()) {
    case QMetaType::QString:
        return value.toString();
    case QMetaType::Double:
    case QMetaType::Float: {
        char buffer[64];
        const auto [end, error] =
            std::to_chars(std::begin(buffer), std::end(buffer), value.toDouble());
        if (error != std::errc())
            return std::nullopt;
        return QString::fromLatin1(buffer, end - buffer);
    }
    case QMetaType::Int:
    case QMetaType::Long:
    case QMetaType::LongLong:
    case QMetaType::Short:
        return QString::number(value.toLongLong());
    case QMetaType::UInt:
    case QMetaType::ULong:
    case QMetaType::ULongLong:
    case QMetaType::UShort:
        return QString::number(value.toULongLong());
    default:
        return std::nullopt;
    }
}

} // namespace

const std::array<Language, 3> TRANSLATIONS = {{
    {u"pt_BR", PORTUGUESE},
    {u"en", ENGLISH},
    {u"zh_CN", CHINESE},
}};

const std::array<LanguageName, 3> LANGUAGE_NAMES = {{
    {u"pt_BR", u"Português (Brasil)"},
    {u"en", u"English"},
    {u"zh_CN", u"中文（简体）"},
}};

bool is_language_code(QStringView code)
{
    for (const LanguageName &entry : LANGUAGE_NAMES) {
        if (entry.code == code)
            return true;
    }
    return false;
}

QString format_message(const QString &pattern, const QVariantMap &params)
{
    QString result;
    result.reserve(pattern.size() + 16);
    const qsizetype length = pattern.size();
    for (qsizetype i = 0; i < length; ++i) {
        const QChar c = pattern.at(i);
        if (c == u'}') {
            if (i + 1 < length && pattern.at(i + 1) == u'}') {
                result += u'}';
                ++i;
                continue;
            }
            return pattern;
        }
        if (c != u'{') {
            result += c;
            continue;
        }
        if (i + 1 < length && pattern.at(i + 1) == u'{') {
            result += u'{';
            ++i;
            continue;
        }
        const qsizetype close = pattern.indexOf(u'}', i + 1);
        if (close < 0)
            return pattern;
        const QStringView field = QStringView(pattern).sliced(i + 1, close - i - 1);
        if (field.contains(u'{'))
            return pattern;
        const qsizetype colon = field.indexOf(u':');
        const QStringView name = colon < 0 ? field : field.first(colon);
        const QStringView spec = colon < 0 ? QStringView() : field.sliced(colon + 1);
        const auto parameter = params.constFind(name.toString());
        if (name.isEmpty() || parameter == params.constEnd())
            return pattern;
        std::optional<QString> text;
        if (colon < 0)
            text = format_plain(*parameter);
        else if (spec == u".1f")
            text = format_one_decimal(*parameter);
        if (!text)
            return pattern;
        result += *text;
        i = close;
    }
    return result;
}

QString tr(QStringView language, QStringView key, const QVariantMap &params)
{
    std::optional<QStringView> text = find_text(table_of(language), key);
    if (!text)
        text = find_text(ENGLISH, key);
    const QString pattern = text ? text->toString() : key.toString();
    return format_message(pattern, params);
}

} // namespace i18n
