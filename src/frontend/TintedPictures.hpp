#pragma once
// Pictures multiplied by an element's tint colour, drawn on the CPU so that every renderer
// (the software one of the offscreen tests included) shows them alike. Addressed as
// image://tinted/<rrggbb><absolute path of the picture file>.

#include <QColor>
#include <QQuickImageProvider>
#include <QUrl>

namespace valskarn::frontend {

class TintedPictures : public QQuickImageProvider {
public:
    static constexpr const char* ProviderName = "tinted";

    TintedPictures() : QQuickImageProvider(QQuickImageProvider::Image) {}

    // The address of `picture` (a local file address) tinted by `tint`'s colour; the picture's
    // own address when the colour is white, which changes nothing.
    static QUrl Address(const QUrl& picture, const QColor& tint);

    QImage requestImage(const QString& id, QSize* size, const QSize& requestedSize) override;
};

}  // namespace valskarn::frontend
