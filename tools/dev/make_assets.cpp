// Draws the launcher's images into an "assets" folder: a dark teal, softly lit background with a
// gold accent, the program icon (also as the Windows icon, launcher.ico), the six title-bar glyphs
// and the settings dialog's two marks; for the installer, the finish page's picture and the
// components page's boxes, as the 24-bit bitmaps it reads (installer_*.bmp).
// Each is drawn afresh at 1x and at 2x ("name@2x.png", which Qt picks on screens scaled above
// 100 %), so text and lines stay sharp on every screen.
// Usage: make_assets OUTPUT_DIR (the repository's "assets" folder)

#include <cmath>

#include <QBuffer>
#include <QDataStream>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QRandomGenerator>
#include <QTextStream>

using namespace Qt::Literals::StringLiterals;

namespace {

constexpr QColor TEAL_DEEP{0x05, 0x12, 0x19};
constexpr QColor TEAL_MID{0x0b, 0x33, 0x40};
constexpr QColor GOLD{0xe5, 0xaa, 0x20};

// An empty image of `size` logical pixels at `scale`, and a painter that draws in logical pixels.
QImage canvas(QSize size, int scale)
{
    QImage image(size * scale, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    return image;
}

void begin(QPainter &p, QImage &image, int scale)
{
    p.begin(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    p.scale(scale, scale);
}

QImage background_image(int scale)
{
    QImage image = canvas(QSize(844, 516), scale);
    QPainter p;
    begin(p, image, scale);

    QLinearGradient base(0, 0, 844, 516);
    base.setColorAt(0, TEAL_DEEP);
    base.setColorAt(0.55, QColor(0x08, 0x24, 0x2f));
    base.setColorAt(1, TEAL_MID);
    const QRectF area(0, 0, 844, 516);
    p.fillRect(area, base);

    // A soft light from the upper left, as if through mist.
    QRadialGradient glow(QPointF(250, 150), 420);
    glow.setColorAt(0, QColor(0x3a, 0x8a, 0x94, 90));
    glow.setColorAt(1, QColor(0x3a, 0x8a, 0x94, 0));
    p.fillRect(area, glow);

    // Layered ridges towards the bottom.
    const QColor ridges[] = {QColor(0x0a, 0x2a, 0x35, 200), QColor(0x06, 0x1c, 0x25, 225),
                             QColor(0x03, 0x10, 0x16, 245)};
    for (int layer = 0; layer < 3; ++layer) {
        QPainterPath path;
        const double base_y = 300 + layer * 55;
        path.moveTo(0, 516);
        for (int x = 0; x <= 844; x += 4) {
            const double y = base_y - 38 * std::sin(x / (95.0 + layer * 30) + layer * 1.7)
                             - 18 * std::sin(x / 37.0 + layer);
            path.lineTo(x, y);
        }
        path.lineTo(844, 516);
        path.closeSubpath();
        p.fillPath(path, ridges[layer]);
    }

    // The gold accent: a thin arc of light over the ridges and a warm point on the horizon.
    QPen arc(QColor(GOLD.red(), GOLD.green(), GOLD.blue(), 150), 2.2);
    p.setPen(arc);
    p.drawArc(QRectF(330, 230, 560, 300), 40 * 16, 100 * 16);
    QRadialGradient ember(QPointF(610, 255), 120);
    ember.setColorAt(0, QColor(GOLD.red(), GOLD.green(), GOLD.blue(), 120));
    ember.setColorAt(1, QColor(GOLD.red(), GOLD.green(), GOLD.blue(), 0));
    p.fillRect(area, ember);

    // Faint specks of light.
    QRandomGenerator random(7);
    p.setPen(Qt::NoPen);
    for (int i = 0; i < 90; ++i) {
        const double x = random.bounded(844.0);
        const double y = random.bounded(260.0);
        p.setBrush(QColor(0xd9, 0xe5, 0xe8, 20 + random.bounded(60)));
        p.drawEllipse(QPointF(x, y), 0.8, 0.8);
    }

    // The game's name, large and quiet.
    QFont title(QStringLiteral("DejaVu Serif"), 40, QFont::Bold);
    title.setLetterSpacing(QFont::AbsoluteSpacing, 6);
    p.setFont(title);
    p.setPen(QColor(0xf0, 0xf6, 0xf7, 230));
    p.drawText(QRectF(48, 90, 520, 70), Qt::AlignLeft | Qt::AlignVCenter,
               QStringLiteral("BRENNOCH"));
    p.setPen(QColor(GOLD.red(), GOLD.green(), GOLD.blue(), 220));
    p.fillRect(QRectF(52, 168, 120, 3), QColor(GOLD.red(), GOLD.green(), GOLD.blue(), 220));
    QFont subtitle(QStringLiteral("DejaVu Sans"), 11);
    subtitle.setLetterSpacing(QFont::AbsoluteSpacing, 3);
    p.setFont(subtitle);
    p.setPen(QColor(0xb9, 0xcf, 0xd5, 200));
    p.drawText(QRectF(52, 180, 520, 24), Qt::AlignLeft | Qt::AlignVCenter,
               QStringLiteral("THE KESTROVAR CHRONICLES"));
    return image;
}

// Drawn on a 256-pixel grid; `size` scales it, so every size of the Windows icon is drawn afresh.
QImage icon_image(int size = 256)
{
    QImage image = canvas(QSize(size, size), 1);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    p.scale(size / 256.0, size / 256.0);
    QLinearGradient fill(0, 0, 256, 256);
    fill.setColorAt(0, QColor(0x12, 0x4a, 0x57));
    fill.setColorAt(1, QColor(0x06, 0x1a, 0x22));
    p.setBrush(fill);
    p.setPen(QPen(GOLD, 10));
    p.drawRoundedRect(QRectF(12, 12, 232, 232), 48, 48);
    // A gold "B" over a small peak.
    QPainterPath peak;
    peak.moveTo(48, 196);
    peak.lineTo(110, 120);
    peak.lineTo(140, 150);
    peak.lineTo(164, 128);
    peak.lineTo(208, 196);
    peak.closeSubpath();
    p.fillPath(peak, QColor(0x0b, 0x33, 0x40));
    QFont letter(QStringLiteral("DejaVu Serif"), 110, QFont::Bold);
    p.setFont(letter);
    p.setPen(GOLD);
    p.drawText(QRectF(0, 0, 256, 240), Qt::AlignCenter, QStringLiteral("B"));
    return image;
}

enum class Glyph { Config, Minimize, Close };

QImage glyph_image(Glyph glyph, QColor colour, int scale)
{
    QImage image = canvas(QSize(14, 14), scale);
    QPainter p;
    begin(p, image, scale);
    QPen pen(colour, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    switch (glyph) {
    case Glyph::Minimize:
        p.drawLine(QPointF(2.5, 7.5), QPointF(11.5, 7.5));
        break;
    case Glyph::Close:
        p.drawLine(QPointF(3, 3), QPointF(11, 11));
        p.drawLine(QPointF(11, 3), QPointF(3, 11));
        break;
    case Glyph::Config: {
        // A cog: eight teeth around a ring.
        const QPointF centre(7, 7);
        for (int i = 0; i < 8; ++i) {
            const double angle = i * M_PI / 4;
            p.drawLine(centre + QPointF(4.2 * std::cos(angle), 4.2 * std::sin(angle)),
                       centre + QPointF(6.0 * std::cos(angle), 6.0 * std::sin(angle)));
        }
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(centre, 3.4, 3.4);
        p.drawEllipse(centre, 1.1, 1.1);
        break;
    }
    }
    return image;
}

// The settings dialog's marks, the language list's arrow and the tick of a checked box: one
// stroke through `points` in an image of `size` logical pixels.
QImage stroke_image(QSize size, QColor colour, double width, const QPolygonF &points, int scale)
{
    QImage image = canvas(size, scale);
    QPainter p;
    begin(p, image, scale);
    p.setPen(QPen(colour, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPolyline(points);
    return image;
}

// The installer's finish page: the background's night and ridges in the page's upright panel of
// 164 x 314 pixels at 96 DPI, with the icon and the game's name.
QImage finish_image(int scale)
{
    QImage image = canvas(QSize(164, 314), scale);
    QPainter p;
    begin(p, image, scale);
    const QRectF area(0, 0, 164, 314);
    QLinearGradient base(0, 0, 0, 314);
    base.setColorAt(0, TEAL_DEEP);
    base.setColorAt(0.6, QColor(0x08, 0x24, 0x2f));
    base.setColorAt(1, TEAL_MID);
    p.fillRect(area, base);
    QRadialGradient glow(QPointF(60, 70), 170);
    glow.setColorAt(0, QColor(0x3a, 0x8a, 0x94, 90));
    glow.setColorAt(1, QColor(0x3a, 0x8a, 0x94, 0));
    p.fillRect(area, glow);
    const QColor ridges[] = {QColor(0x0a, 0x2a, 0x35, 200), QColor(0x06, 0x1c, 0x25, 225),
                             QColor(0x03, 0x10, 0x16, 245)};
    for (int layer = 0; layer < 3; ++layer) {
        QPainterPath path;
        const double base_y = 222 + layer * 28;
        path.moveTo(0, 314);
        for (double x = 0; x <= 164; x += 2) {
            const double y = base_y - 16 * std::sin(x / (28.0 + layer * 9) + layer * 1.7)
                             - 6 * std::sin(x / 11.0 + layer);
            path.lineTo(x, y);
        }
        path.lineTo(164, 314);
        path.closeSubpath();
        p.fillPath(path, ridges[layer]);
    }
    QRadialGradient ember(QPointF(112, 214), 60);
    ember.setColorAt(0, QColor(GOLD.red(), GOLD.green(), GOLD.blue(), 110));
    ember.setColorAt(1, QColor(GOLD.red(), GOLD.green(), GOLD.blue(), 0));
    p.fillRect(area, ember);
    p.drawImage(QRectF(42, 40, 80, 80), icon_image(80 * scale));
    QFont title(QStringLiteral("DejaVu Serif"), 13, QFont::Bold);
    title.setLetterSpacing(QFont::AbsoluteSpacing, 2);
    p.setFont(title);
    p.setPen(QColor(0xf0, 0xf6, 0xf7, 230));
    p.drawText(QRectF(0, 130, 164, 30), Qt::AlignCenter, QStringLiteral("BRENNOCH"));
    p.fillRect(QRectF(62, 164, 40, 2), QColor(GOLD.red(), GOLD.green(), GOLD.blue(), 220));
    p.end();
    return image;
}

// The components page's boxes, as the installer's tree of components shows them: six cells of
// 16 x 16 pixels at 96 DPI (none, unchecked, checked, partly checked, and the two that cannot be
// changed), on magenta, which the installer takes as transparent; with a palette, as the
// installer takes its boxes only so.
QImage checks_image(int scale)
{
    QImage image(QSize(96, 16) * scale, QImage::Format_RGB32);
    image.fill(QColor(0xff, 0x00, 0xff));
    QPainter p;
    p.begin(&image);
    p.scale(scale, scale);
    for (int cell = 1; cell < 6; ++cell) {
        const QRectF box(cell * 16 + 2.5, 2.5, 11, 11);
        const bool fixed = cell >= 4;
        p.setPen(QPen(fixed ? QColor(0x9a, 0xa8, 0xac) : TEAL_MID, 1));
        p.setBrush(cell == 3 ? QColor(0xc8, 0xd0, 0xd2) : QColor(0xfb, 0xfc, 0xfc));
        p.drawRect(box);
        if (cell == 1 || cell == 4)
            continue;
        p.setRenderHint(QPainter::Antialiasing);
        const QColor tick = cell == 2 ? QColor(0x1f, 0x7a, 0x3a) : QColor(0x7d, 0x8a, 0x8e);
        p.setPen(QPen(tick, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.drawPolyline(QPolygonF{QPointF(cell * 16 + 5, 8.2), QPointF(cell * 16 + 7.2, 10.5),
                                 QPointF(cell * 16 + 11, 5.2)});
        p.setRenderHint(QPainter::Antialiasing, false);
    }
    p.end();
    return image.convertToFormat(QImage::Format_Indexed8, Qt::AvoidDither);
}

// The Windows icon: one PNG image per size in an ICO container, which Windows Vista and later
// read at every size.
bool save_icon(const QString &path)
{
    const int sizes[] = {16, 20, 24, 32, 40, 48, 64, 128, 256};
    QList<QByteArray> images;
    for (const int size : sizes) {
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        if (!icon_image(size).save(&buffer, "PNG"))
            return false;
        images.append(png);
    }
    QByteArray ico;
    QDataStream out(&ico, QIODevice::WriteOnly);
    out.setByteOrder(QDataStream::LittleEndian);
    out << quint16(0) << quint16(1) << quint16(images.size());
    quint32 offset = 6 + 16 * images.size();
    for (qsizetype i = 0; i < images.size(); ++i) {
        const int size = sizes[i];
        // A width and height of 0 stand for 256.
        out << quint8(size % 256) << quint8(size % 256) << quint8(0) << quint8(0) << quint16(1)
            << quint16(32) << quint32(images[i].size()) << offset;
        offset += images[i].size();
    }
    for (const QByteArray &png : images)
        out.writeRawData(png.constData(), int(png.size()));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(ico) != ico.size()) {
        QTextStream(stderr) << "cannot write " << path << '\n';
        return false;
    }
    return true;
}

// Saves what `draw(scale)` makes as NAME.png and NAME@2x.png, or in another `format` (a bitmap
// of 24 bits where the image has colours of its own, of its palette otherwise, without the
// transparency the installer does not read).
template <typename Draw>
bool save_scaled(const QDir &out, const QString &name, Draw draw, const char *format = "PNG")
{
    const bool bitmap = qstrcmp(format, "BMP") == 0;
    for (const int scale : {1, 2}) {
        const QString path = out.filePath(name + (scale == 1 ? QString() : QStringLiteral("@2x"))
                                          + (bitmap ? u".bmp" : u".png"));
        const QImage image = draw(scale);
        const bool drop_alpha = bitmap && image.hasAlphaChannel();
        if (!(drop_alpha ? image.convertToFormat(QImage::Format_RGB32) : image)
                 .save(path, format)) {
            QTextStream(stderr) << "cannot write " << path << '\n';
            return false;
        }
    }
    return true;
}

} // namespace

int main(int argc, char *argv[])
{
    QGuiApplication app(argc, argv);
    if (argc != 2) {
        QTextStream(stderr) << "usage: make_assets OUTPUT_DIR\n";
        return 2;
    }
    const QDir out(QString::fromLocal8Bit(argv[1]));
    if (!out.mkpath(QStringLiteral("titlebar")))
        return 1;
    const QColor normal(0x8f, 0xa3, 0xaa);
    const QColor hover(0xf0, 0xb5, 0x20);
    const QColor close_hover(0xff, 0x6b, 0x6b);
    // The program icon is large already; Windows and the window manager scale it down.
    bool ok = icon_image().save(out.filePath(QStringLiteral("launcher.png")), "PNG")
              && save_icon(out.filePath(QStringLiteral("launcher.ico")));
    ok = ok && save_scaled(out, QStringLiteral("background"), background_image);
    const struct {
        const char *name;
        Glyph glyph;
        QColor colour;
    } glyphs[] = {
        {"config_normal", Glyph::Config, normal},     {"config_hover", Glyph::Config, hover},
        {"minimize_normal", Glyph::Minimize, normal}, {"minimize_hover", Glyph::Minimize, hover},
        {"close_normal", Glyph::Close, normal},       {"close_hover", Glyph::Close, close_hover}};
    for (const auto &glyph : glyphs) {
        ok = ok && save_scaled(out, u"titlebar/"_s + QLatin1String(glyph.name), [&](int scale) {
                 return glyph_image(glyph.glyph, glyph.colour, scale);
             });
    }
    ok = ok && save_scaled(out, QStringLiteral("combo_arrow"), [](int scale) {
             return stroke_image(QSize(10, 6), QColor(0xea, 0xf4, 0xf7), 1.6,
                                 {QPointF(1, 1), QPointF(5, 5), QPointF(9, 1)}, scale);
         });
    ok = ok && save_scaled(out, QStringLiteral("check_tick"), [](int scale) {
             return stroke_image(QSize(12, 12), QColor(0x11, 0x11, 0x11), 2.0,
                                 {QPointF(2, 6.5), QPointF(5, 9.5), QPointF(10, 2.5)}, scale);
         });
    ok = ok && save_scaled(out, QStringLiteral("installer_finish"), finish_image, "BMP");
    ok = ok && save_scaled(out, QStringLiteral("installer_checks"), checks_image, "BMP");
    return ok ? 0 : 1;
}
