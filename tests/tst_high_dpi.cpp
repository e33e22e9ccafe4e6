// Runs at twice the size (QT_SCALE_FACTOR=2, as on a 200 % screen): the pictures drawn for that
// size are the ones painted, pixel for pixel. Run again on a 1280 x 720 screen at 150 %, too small
// for the window, for the window's fit alone, and at 96, 144 and 192 DPI for the panel's texts.
#include <QDir>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTemporaryDir>
#include <QTest>

#include "app_paths.h"
#include "background_widget.h"
#include "fs/path_text.h"
#include "i18n.h"
#include "launcher_config.h"
#include "launcher_window.h"
#include "settings_store.h"
#include "titlebar_icon_button.h"
#include "updater/fetch/http_library.h"
#include "window_fit.h"

using namespace Qt::Literals::StringLiterals;

namespace {

// A window that starts no work of its own, with its settings and files in `root` and `profile`.
std::unique_ptr<LauncherWindow> preview_window(const QTemporaryDir &root,
                                               const QTemporaryDir &profile,
                                               const QString &language = u"en"_s)
{
    qputenv("USERPROFILE", profile.path().toUtf8());
    qputenv("LOCALAPPDATA", profile.filePath(u"local"_s).toUtf8());
    qputenv("LAUNCHER_PREVIEW", "1");
    settings_store::save_settings({language, true});
    WindowEnvironment environment;
    environment.root = fs::to_path(root.path());
    environment.update_base_urls = QStringList{u"http://127.0.0.1:9/Launcher/"_s};
    environment.server_ip = u"127.0.0.1"_s;
    environment.server_port = 9;
    environment.close_after_launch = false;
    auto window = std::make_unique<LauncherWindow>(environment);
    qunsetenv("LAUNCHER_PREVIEW");
    return window;
}

// Whether anything `label` paints touches its right, top or bottom edge, as a text cut off
// there does.
bool ink_on_an_edge(QLabel &label)
{
    const qreal ratio = label.devicePixelRatio();
    QImage painted(label.size() * ratio, QImage::Format_ARGB32_Premultiplied);
    painted.setDevicePixelRatio(ratio);
    painted.fill(Qt::transparent);
    label.render(&painted, QPoint(), QRegion(), QWidget::RenderFlags());
    const int right = painted.width() - 1;
    const int bottom = painted.height() - 1;
    for (int y = 0; y <= bottom; ++y) {
        if (qAlpha(painted.pixel(right, y)) != 0)
            return true;
    }
    for (int x = 0; x <= right; ++x) {
        if (qAlpha(painted.pixel(x, 0)) != 0 || qAlpha(painted.pixel(x, bottom)) != 0)
            return true;
    }
    return false;
}

// Whether the text of `button` reaches the edge of the room inside its border and padding, where
// Qt clips a text too long for it: the text is where the button painted with it differs from the
// button painted without it.
bool text_reaches_the_edge_of_its_room(QPushButton &button)
{
    const qreal ratio = button.devicePixelRatio();
    const auto paint = [&] {
        QImage painted(button.size() * ratio, QImage::Format_ARGB32_Premultiplied);
        painted.setDevicePixelRatio(ratio);
        painted.fill(Qt::transparent);
        button.render(&painted, QPoint(), QRegion(), QWidget::RenderFlags());
        return painted;
    };
    const QImage with_text = paint();
    const QString text = button.text();
    button.setText(QString());
    const QImage without_text = paint();
    button.setText(text);
    QStyleOptionButton option;
    option.initFrom(&button);
    option.text = text;
    const QRect room =
        button.style()->subElementRect(QStyle::SE_PushButtonContents, &option, &button);
    // The room less its outermost pixels, in the painted image's pixels.
    const QRectF inside(QPointF(room.topLeft()) * ratio + QPointF(1, 1),
                        QSizeF(room.size()) * ratio - QSizeF(2, 2));
    for (int y = 0; y < with_text.height(); ++y) {
        for (int x = 0; x < with_text.width(); ++x) {
            if (with_text.pixel(x, y) != without_text.pixel(x, y)
                && !inside.contains(x + 0.5, y + 0.5))
                return true;
        }
    }
    return false;
}

// Parameters as long as a player may meet them: a file deep in the game's folders, numbers of
// many digits.
QVariantMap long_parameters()
{
    return {{u"file"_s, QDir::toNativeSeparators(u"game/maps/northern_reaches/world.map"_s)},
            {u"index"_s, 12345},
            {u"count"_s, 12346},
            {u"version"_s, 123456},
            {u"seconds"_s, 10},
            {u"game"_s, launcher_config::GAME_NAME},
            {u"downloaded"_s, 12345.6},
            {u"total"_s, 23456.7},
            {u"speed"_s, 123.4},
            {u"error"_s, u"The system cannot find the file specified."_s}};
}

} // namespace

class tst_HighDpi : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void background_is_the_picture_drawn_at_2x();
    void title_bar_glyphs_are_drawn_at_2x_data();
    void title_bar_glyphs_are_drawn_at_2x();
    void shrink_factor_data();
    void shrink_factor();
    void placed_inside_data();
    void placed_inside();
    void window_fits_the_work_area_of_its_screen();
    void panel_lines_never_cut_a_text_data();
    void panel_lines_never_cut_a_text();
    void panel_buttons_hold_their_texts_data();
    void panel_buttons_hold_their_texts();
};

void tst_HighDpi::background_is_the_picture_drawn_at_2x()
{
    QCOMPARE(qApp->devicePixelRatio(), 2.0);
    BackgroundWidget widget;
    widget.resize(844, 516);
    const QImage painted =
        widget.grab().toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
    QImage expected = QImage(app_paths::resource_path(u"assets/background@2x.png"_s))
                          .convertToFormat(QImage::Format_ARGB32_Premultiplied);
    QCOMPARE(expected.size(), QSize(1688, 1032));
    {
        QPainter overlay(&expected);
        overlay.fillRect(expected.rect(), QColor(2, 10, 15, 38));
    }
    QCOMPARE(painted.size(), expected.size());
    expected.setDevicePixelRatio(painted.devicePixelRatio());
    QVERIFY(painted == expected);
}

void tst_HighDpi::title_bar_glyphs_are_drawn_at_2x_data()
{
    QTest::addColumn<QString>("asset");
    for (const char *glyph : {"config", "minimize", "close"}) {
        for (const char *state : {"normal", "hover"}) {
            const QString name = QLatin1String(glyph) + u'_' + QLatin1String(state);
            QTest::newRow(qPrintable(name)) << u"assets/titlebar/"_s + name;
        }
    }
}

void tst_HighDpi::title_bar_glyphs_are_drawn_at_2x()
{
    QFETCH(QString, asset);
    QCOMPARE(qApp->devicePixelRatio(), 2.0);
    const TitlebarIconButton button(asset + u".png"_s, asset + u".png"_s, u"tip"_s);
    QCOMPARE(button.iconSize(), QSize(14, 14));
    const QImage shown = button.icon().pixmap(QSize(14, 14), 2.0).toImage();
    const QImage drawn = QImage(app_paths::resource_path(asset + u"@2x.png"_s));
    QCOMPARE(drawn.size(), QSize(28, 28));
    QCOMPARE(shown.convertToFormat(QImage::Format_ARGB32),
             drawn.convertToFormat(QImage::Format_ARGB32));
}

void tst_HighDpi::shrink_factor_data()
{
    // Work areas in logical pixels: the screen's pixels less its taskbar, over its scale.
    QTest::addColumn<QSize>("work_area");
    QTest::addColumn<bool>("fits_as_it_is");
    QTest::newRow("1920x1080 at 100 %, 40-pixel taskbar") << QSize(1920, 1040) << true;
    QTest::newRow("1280x800 at 100 %, 40-pixel taskbar") << QSize(1280, 760) << true;
    QTest::newRow("exactly the window") << LAUNCHER_WINDOW_SIZE << true;
    QTest::newRow("1280x800 at 150 %, 48-pixel taskbar below")
        << QSize(1280 * 2 / 3, (800 - 48) * 2 / 3) << false;
    QTest::newRow("1280x800 at 150 %, 62-pixel taskbar at the left")
        << QSize((1280 - 62) * 2 / 3, 800 * 2 / 3) << false;
    QTest::newRow("1366x768 at 175 %, 48-pixel taskbar below")
        << QSize(1366 * 4 / 7, (768 - 48) * 4 / 7) << false;
}

void tst_HighDpi::shrink_factor()
{
    QFETCH(QSize, work_area);
    QFETCH(bool, fits_as_it_is);
    const double factor = window_fit::shrink_factor(LAUNCHER_WINDOW_SIZE, work_area);
    if (fits_as_it_is) {
        QCOMPARE(factor, 1.0);
        return;
    }
    QVERIFY2(factor > 0.5 && factor < 1.0, qPrintable(QString::number(factor)));
    // Shown at the lower factor the work area holds the whole window, and a thousandth more
    // would not have fitted.
    const auto fits = [&](double f) {
        return work_area.width() / f >= LAUNCHER_WINDOW_SIZE.width()
               && work_area.height() / f >= LAUNCHER_WINDOW_SIZE.height();
    };
    QVERIFY(fits(factor));
    QVERIFY(!fits(factor + 0.001));
}

void tst_HighDpi::placed_inside_data()
{
    QTest::addColumn<QRect>("frame");
    QTest::addColumn<QRect>("work_area");
    QTest::addColumn<QPoint>("placed");
    const QSize window = LAUNCHER_WINDOW_SIZE;
    QTest::newRow("inside: where it is")
        << QRect(QPoint(200, 150), window) << QRect(0, 0, 1920, 1040) << QPoint(200, 150);
    QTest::newRow("under a taskbar below: lifted")
        << QRect(QPoint(100, 600), window) << QRect(0, 0, 1280, 1000) << QPoint(100, 484);
    QTest::newRow("under a taskbar at the left: pushed right")
        << QRect(QPoint(0, 50), window) << QRect(62, 0, 1218, 800) << QPoint(62, 50);
    QTest::newRow("off the right edge: pulled back")
        << QRect(QPoint(1000, 50), window) << QRect(0, 0, 1280, 760) << QPoint(436, 50);
    QTest::newRow("on a second screen, under its top bar")
        << QRect(QPoint(2000, 0), window) << QRect(1920, 32, 1920, 1048) << QPoint(2000, 32);
    QTest::newRow("larger than the area: its top-left corner")
        << QRect(QPoint(30, 30), window) << QRect(0, 24, 800, 500) << QPoint(0, 24);
}

void tst_HighDpi::placed_inside()
{
    QFETCH(QRect, frame);
    QFETCH(QRect, work_area);
    QFETCH(QPoint, placed);
    QCOMPARE(window_fit::placed_inside(frame, work_area), placed);
}

// The window placed where it would run off its screen's work area is moved into it; on a screen
// too small for it, the application was made with the window and everything in it shrunk.
void tst_HighDpi::window_fits_the_work_area_of_its_screen()
{
    QTemporaryDir root;
    QTemporaryDir profile;
    QVERIFY2(root.isValid() && profile.isValid(), qPrintable(root.errorString()));
    const auto shown = preview_window(root, profile);
    LauncherWindow &window = *shown;
    const QScreen *screen = QGuiApplication::primaryScreen();
    const QRect work_area = screen->availableGeometry();
    window.move(work_area.right() - 100, work_area.bottom() - 100);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QCOMPARE(window.size(), LAUNCHER_WINDOW_SIZE);
    QVERIFY2(work_area.contains(window.frameGeometry()),
             qPrintable(u"%1,%2 %3x%4 in %5x%6"_s.arg(window.x())
                            .arg(window.y())
                            .arg(window.width())
                            .arg(window.height())
                            .arg(work_area.width())
                            .arg(work_area.height())));
    // In the screen's own pixels too: what Qt scales is never cut.
    const double ratio = window.devicePixelRatio();
    QVERIFY(window.height() * ratio <= work_area.height() * screen->devicePixelRatio() + 0.5);
    // The shrink is the application's alone: a program it starts gets the factor it was given.
    QCOMPARE(qgetenv("QT_SCALE_FACTOR"), qgetenv("HIGH_DPI_GIVEN_SCALE_FACTOR"));
}

void tst_HighDpi::panel_lines_never_cut_a_text_data()
{
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("line");
    for (const i18n::Language &language : i18n::TRANSLATIONS) {
        for (const char *line : {"status line", "hint line"}) {
            const QString code = language.code.toString();
            QTest::newRow(qPrintable(code + u", "_s + QLatin1String(line)))
                << code << QString::fromLatin1(line);
        }
    }
}

// Each of the panel's two lines, showing any one-line text of the catalogue with long
// parameters, paints it whole or shortened with "…", never cut off at its edge.
void tst_HighDpi::panel_lines_never_cut_a_text()
{
    QFETCH(QString, language);
    QFETCH(QString, line);
    const QString given_ratio = qEnvironmentVariable("HIGH_DPI_RATIO");
    if (!given_ratio.isEmpty())
        QCOMPARE(qApp->devicePixelRatio(), given_ratio.toDouble());
    QTemporaryDir root;
    QTemporaryDir profile;
    QVERIFY2(root.isValid() && profile.isValid(), qPrintable(root.errorString()));
    const auto window = preview_window(root, profile, language);
    FittedLabel *label = line == u"status line" ? window->status_label : window->metrics_label;
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));

    // What a plain label of the same place makes of a text too long for it: cut at the edge.
    QLabel plain(label->parentWidget());
    plain.setGeometry(label->geometry());
    plain.setStyleSheet(label->styleSheet());
    plain.setText(QString(200, u'W'));
    QVERIFY(ink_on_an_edge(plain));

    int shortened = 0;
    const QVariantMap parameters = long_parameters();
    for (const i18n::Message &message : i18n::TRANSLATIONS[0].table) {
        const QString key = message.key;
        const QString text = i18n::tr(language, key, parameters);
        if (text.contains(u'\n'))
            continue;
        label->setText(text);
        const QString shown = label->shown_text();
        QVERIFY2(!ink_on_an_edge(*label), qPrintable(key + u": "_s + shown));
        QCOMPARE(label->text(), text);
        if (shown != text) {
            ++shortened;
            QVERIFY2(shown.endsWith(u'\u2026') && text.startsWith(shown.chopped(1)),
                     qPrintable(shown));
        }
    }
    // The long hints do not fit one line: the check above saw shortened texts.
    if (line == u"hint line")
        QVERIFY(shortened > 0);
}

void tst_HighDpi::panel_buttons_hold_their_texts_data()
{
    QTest::addColumn<QString>("language");
    for (const i18n::Language &language : i18n::TRANSLATIONS)
        QTest::newRow(qPrintable(language.code.toString())) << language.code.toString();
}

// Play and Repair hold their text in every state, each in the font its state's style gives it.
void tst_HighDpi::panel_buttons_hold_their_texts()
{
    QFETCH(QString, language);
    QTemporaryDir root;
    QTemporaryDir profile;
    QVERIFY2(root.isValid() && profile.isValid(), qPrintable(root.errorString()));
    const auto window = preview_window(root, profile, language);
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    struct State {
        bool running, repair, complete, success, known, online;
    };
    for (const State state : {State{false, false, false, false, false, false},
                              State{true, false, false, false, false, false},
                              State{true, true, false, false, false, false},
                              State{false, false, true, false, false, false},
                              State{false, false, true, true, false, false},
                              State{false, false, true, true, true, true},
                              State{false, false, true, true, true, false}}) {
        window->update_running = state.running;
        window->repair_mode = state.repair;
        window->update_check_complete = state.complete;
        window->update_check_success = state.success;
        window->server_status_known = state.known;
        window->server_online = state.online;
        window->refresh_play_button();
        window->refresh_repair_button();
        for (QPushButton *button : {window->play_button, window->repair_button})
            QVERIFY2(!text_reaches_the_edge_of_its_room(*button), qPrintable(button->text()));
    }
    // What the same check makes of a text too long for the button: cut at the edge of its room.
    window->repair_button->setText(QString(40, u'W'));
    QVERIFY(text_reaches_the_edge_of_its_room(*window->repair_button));
}

int main(int argc, char *argv[])
{
    const updater::HttpLibrary http_library;
    // Made as the launcher makes it, shrunk where the window would not fit.
    const auto app = window_fit::make_application(argc, argv, LAUNCHER_WINDOW_SIZE);
    QTEST_SET_MAIN_SOURCE_PATH
    tst_HighDpi test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_high_dpi.moc"
