// Runs at twice the size (QT_SCALE_FACTOR=2, as on a 200 % screen): the pictures drawn for that
// size are the ones painted, pixel for pixel.
#include <QPainter>
#include <QTest>

#include "app_paths.h"
#include "background_widget.h"
#include "titlebar_icon_button.h"

using namespace Qt::Literals::StringLiterals;

class tst_HighDpi : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void background_is_the_picture_drawn_at_2x();
    void title_bar_glyphs_are_drawn_at_2x_data();
    void title_bar_glyphs_are_drawn_at_2x();
};

void tst_HighDpi::initTestCase()
{
    QCOMPARE(qApp->devicePixelRatio(), 2.0);
}

void tst_HighDpi::background_is_the_picture_drawn_at_2x()
{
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
    const TitlebarIconButton button(asset + u".png"_s, asset + u".png"_s, u"tip"_s);
    QCOMPARE(button.iconSize(), QSize(14, 14));
    const QImage shown = button.icon().pixmap(QSize(14, 14), 2.0).toImage();
    const QImage drawn = QImage(app_paths::resource_path(asset + u"@2x.png"_s));
    QCOMPARE(drawn.size(), QSize(28, 28));
    QCOMPARE(shown.convertToFormat(QImage::Format_ARGB32),
             drawn.convertToFormat(QImage::Format_ARGB32));
}

QTEST_MAIN(tst_HighDpi)
#include "tst_high_dpi.moc"
