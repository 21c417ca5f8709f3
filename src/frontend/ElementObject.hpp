#pragma once
// The QML face of one scene element: a snapshot of its state as properties, refreshed by the
// backend after every frame, and the user's input passed back to the element.

#include <QColor>
#include <QList>
#include <QObject>
#include <QStringList>
#include <QUrl>
#include <functional>

#include "engine/Element.hpp"

namespace valskarn::frontend {

class ElementObject : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString name READ name NOTIFY stateChanged)
    Q_PROPERTY(QString kind READ kind CONSTANT)
    Q_PROPERTY(bool active READ active NOTIFY stateChanged)
    Q_PROPERTY(bool interactable READ interactable NOTIFY stateChanged)
    Q_PROPERTY(QString text READ text NOTIFY stateChanged)
    Q_PROPERTY(QString placeholder READ placeholder NOTIFY stateChanged)
    Q_PROPERTY(QColor textColor READ textColor NOTIFY stateChanged)
    Q_PROPERTY(QColor placeholderColor READ placeholderColor NOTIFY stateChanged)
    Q_PROPERTY(QColor tint READ tint NOTIFY stateChanged)
    Q_PROPERTY(QUrl picture READ picture NOTIFY stateChanged)
    Q_PROPERTY(double fontSize READ fontSize NOTIFY stateChanged)
    Q_PROPERTY(double frameX READ frameX NOTIFY stateChanged)
    Q_PROPERTY(double frameY READ frameY NOTIFY stateChanged)
    Q_PROPERTY(double frameWidth READ frameWidth NOTIFY stateChanged)
    Q_PROPERTY(double frameHeight READ frameHeight NOTIFY stateChanged)
    Q_PROPERTY(QString layout READ layout NOTIFY stateChanged)
    Q_PROPERTY(double spacing READ spacing NOTIFY stateChanged)
    Q_PROPERTY(bool isOn READ isOn NOTIFY stateChanged)
    Q_PROPERTY(QStringList options READ options NOTIFY stateChanged)
    Q_PROPERTY(int value READ value NOTIFY stateChanged)
    Q_PROPERTY(double verticalScroll READ verticalScroll NOTIFY stateChanged)
    Q_PROPERTY(int layoutRebuilds READ layoutRebuilds NOTIFY stateChanged)
    Q_PROPERTY(double animOpacity READ animOpacity NOTIFY stateChanged)
    Q_PROPERTY(double animOffsetX READ animOffsetX NOTIFY stateChanged)
    Q_PROPERTY(double animOffsetY READ animOffsetY NOTIFY stateChanged)
    // Set by the "KeepPlace" flag: the element and its children keep their places when the
    // layout mirrors for a right-to-left language.
    Q_PROPERTY(bool keepPlace READ keepPlace NOTIFY stateChanged)
    // Set by the "Rounded" flag: a picture-less image draws with rounded corners (a bubble).
    Q_PROPERTY(bool rounded READ rounded NOTIFY stateChanged)
    // Set by the "FitText" flag: a text that wraps, grows to its lines instead of shrinking, and
    // aligns by its own direction (text that reads right to left sits at the right).
    Q_PROPERTY(bool fitText READ fitText NOTIFY stateChanged)
    // Set by the "AlignStart" flag: a text aligned to the start of the layout's direction.
    Q_PROPERTY(bool alignStart READ alignStart NOTIFY stateChanged)
    // Set by the "Serif" flag: the display face, for the game's title and its banners.
    Q_PROPERTY(bool serif READ serif NOTIFY stateChanged)
    // Whether the text's first strong character reads right to left.
    Q_PROPERTY(bool textRightToLeft READ textRightToLeft NOTIFY stateChanged)
    Q_PROPERTY(QList<QObject*> children READ childObjects NOTIFY childrenChanged)

public:
    using PictureResolver = std::function<QUrl(const std::string&)>;
    using AfterInput = std::function<void()>;
    // Told about a handler that failed on the player's input; the app keeps running.
    using InputErrorReporter = std::function<void(const std::string& message)>;

    ElementObject(engine::Element& element, PictureResolver pictures, AfterInput afterInput,
                  InputErrorReporter onInputError = {}, QObject* parent = nullptr);

    engine::Element::Id elementId() const { return id_; }
    // Re-reads the element when it changed since the last look.
    void Refresh(engine::Element& element);
    void SetChildObjects(QList<QObject*> children);
    const QList<QObject*>& childObjects() const { return children_; }
    void Detach() { element_ = nullptr; }

    QString name() const { return name_; }
    QString kind() const { return kind_; }
    bool active() const { return active_; }
    bool interactable() const { return interactable_; }
    QString text() const { return text_; }
    QString placeholder() const { return placeholder_; }
    QColor textColor() const { return textColor_; }
    QColor placeholderColor() const { return placeholderColor_; }
    QColor tint() const { return tint_; }
    QUrl picture() const { return picture_; }
    double fontSize() const { return fontSize_; }
    double frameX() const { return frame_.x; }
    double frameY() const { return frame_.y; }
    double frameWidth() const { return frame_.width; }
    double frameHeight() const { return frame_.height; }
    QString layout() const { return layout_; }
    double spacing() const { return spacing_; }
    bool isOn() const { return isOn_; }
    QStringList options() const { return options_; }
    int value() const { return value_; }
    double verticalScroll() const { return verticalScroll_; }
    int layoutRebuilds() const { return layoutRebuilds_; }
    double animOpacity() const { return animOpacity_; }
    double animOffsetX() const { return animOffsetX_; }
    double animOffsetY() const { return animOffsetY_; }
    bool keepPlace() const { return keepPlace_; }
    bool rounded() const { return rounded_; }
    bool fitText() const { return fitText_; }
    bool alignStart() const { return alignStart_; }
    bool serif() const { return serif_; }
    bool textRightToLeft() const { return textRightToLeft_; }

    Q_INVOKABLE void click();
    Q_INVOKABLE void typeText(const QString& text);
    Q_INVOKABLE void submit();
    Q_INVOKABLE void toggle(bool on);
    Q_INVOKABLE void choose(int index);
    Q_INVOKABLE void userScroll(double position);

signals:
    void stateChanged();
    void childrenChanged();

private:
    template <class F>
    void Deliver(F&& input);

    engine::Element* element_;
    engine::Element::Id id_;
    PictureResolver pictures_;
    AfterInput afterInput_;
    InputErrorReporter onInputError_;
    std::uint64_t seenRevision_ = ~std::uint64_t(0);

    QString name_;
    QString kind_;
    bool active_ = true;
    bool interactable_ = true;
    QString text_;
    QString placeholder_;
    QColor textColor_;
    QColor placeholderColor_;
    QColor tint_;
    QUrl picture_;
    double fontSize_ = 28;
    engine::Rect frame_;
    QString layout_;
    double spacing_ = 0;
    bool isOn_ = false;
    QStringList options_;
    int value_ = 0;
    double verticalScroll_ = 1;
    int layoutRebuilds_ = 0;
    double animOpacity_ = 1;
    double animOffsetX_ = 0;
    double animOffsetY_ = 0;
    bool keepPlace_ = false;
    bool rounded_ = false;
    bool fitText_ = false;
    bool alignStart_ = false;
    bool serif_ = false;
    bool textRightToLeft_ = false;
    QList<QObject*> children_;
};

}  // namespace valskarn::frontend
