/*
 * Packs a picture's path and tint into an image address, and later unpacks that address to draw
 * the tinted picture. Address and requestImage must agree on the format: six hex digits, then the
 * absolute path.
 */
#include "frontend/TintedPictures.hpp"

#include <QFileInfo>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>

namespace valskarn::frontend {

QUrl TintedPictures::Address(const QUrl& picture, const QColor& tint) {
    if (!picture.isLocalFile() ||
        (tint.red() == 255 && tint.green() == 255 && tint.blue() == 255)) {
        return picture;
    }
    // The tint (255, 128, 0) on /a/b.png gives "ff8000/a/b.png" after the provider name. The
    // tint's alpha is left out.
    const QString colour = tint.name(QColor::HexRgb).mid(1);
    return QUrl(QStringLiteral("image://%1/%2%3")
                    .arg(QLatin1String(ProviderName), colour, picture.toLocalFile()));
}

QImage TintedPictures::requestImage(const QString& id, QSize* size, const QSize& requestedSize) {
    const QColor tint(QStringLiteral("#") + id.left(6));
    const QString file = id.mid(6);
    QImage image;
    if (QFileInfo(file).suffix().compare(QStringLiteral("svg"), Qt::CaseInsensitive) == 0) {
        QSvgRenderer svg(file);
        QSize target = svg.defaultSize();
        if (requestedSize.width() > 0 && requestedSize.height() > 0) {
            target = requestedSize;
        }
        image = QImage(target, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        svg.render(&painter);
    } else {
        // An unreadable file gives a null image, which has no rows to tint and is returned as
        // null.
        image = QImage(file).convertToFormat(QImage::Format_ARGB32_Premultiplied);
        if (requestedSize.width() > 0 && requestedSize.height() > 0) {
            image = image.scaled(requestedSize, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        }
    }
    // Multiplying premultiplied channels by the colour keeps the picture's own transparency.
    for (int y = 0; y < image.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            const QRgb pixel = line[x];
            // A channel of 200 under a tint of 128 becomes 200 * 128 / 255 = 100. Channels never
            // grow, so they stay within alpha as the premultiplied format requires.
            line[x] = qRgba(qRed(pixel) * tint.red() / 255, qGreen(pixel) * tint.green() / 255,
                            qBlue(pixel) * tint.blue() / 255, qAlpha(pixel));
        }
    }
    if (size != nullptr) {
        *size = image.size();
    }
    return image;
}

}  // namespace valskarn::frontend
