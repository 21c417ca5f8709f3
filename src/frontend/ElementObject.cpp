/*
 * Mirrors one engine element for QML and carries the player's input the other way. Refresh copies
 * the element's state into cached fields when its revision has changed and then emits one signal,
 * so the property getters read the copy and not the element. Input goes through Deliver, which
 * runs it on the live element, reports exceptions and then calls the backend's callback. Input
 * never writes the cached fields itself; they change at the next Refresh. After Detach the copy
 * can still be read, but input is dropped.
 */
#include "frontend/ElementObject.hpp"

#include "engine/Layout.hpp"
#include "frontend/TintedPictures.hpp"

namespace valskarn::frontend {

namespace {

QColor ToQColor(engine::Color c) {
    return QColor(c.r, c.g, c.b, c.a);
}

// The length is passed explicitly, so text containing a null byte is not cut short.
QString ToQString(const std::string& text) {
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

// How far a panel travels as it slides: a short move while it fades, never across the screen.
constexpr double SlideDistance = 24;

// Where the element's animation flags put it: a flag's animation shows its "on" end while the
// flag is true and its "off" end otherwise; QML eases between the two. A slide fades as it moves.
struct AnimationTargets {
    // The neutral values for combining: animations multiply into the opacity and add to the
    // offsets, so an element without animations is opaque and in its place.
    double opacity = 1;
    double offsetX = 0;
    double offsetY = 0;
};

// Several animations on one element combine. FadeIn and Pulse with both flags true give 1 * 0.6 =
// 0.6, while a FadeIn whose flag is false makes the product 0 whatever the others do.
AnimationTargets TargetsOf(const engine::Element& element) {
    AnimationTargets targets;
    for (const auto& [flag, animation] : element.Animations()) {
        bool on = element.Flag(flag);
        switch (animation) {
            case engine::AnimationKind::FadeIn:
                targets.opacity *= on ? 1 : 0;
                break;
            case engine::AnimationKind::FadeOut:
                targets.opacity *= on ? 0 : 1;
                break;
            case engine::AnimationKind::SlideInFromBottom:
                // QML's y axis points down, so a positive offset starts below the final place and
                // the top variant subtracts instead. With the flag false this gives offset 24 and
                // opacity 0; with it true, 0 and 1.
                targets.offsetY += on ? 0 : SlideDistance;
                targets.opacity *= on ? 1 : 0;
                break;
            case engine::AnimationKind::SlideInFromTop:
                targets.offsetY -= on ? 0 : SlideDistance;
                targets.opacity *= on ? 1 : 0;
                break;
            case engine::AnimationKind::SlideInFromLeft:
                targets.offsetX -= on ? 0 : SlideDistance;
                targets.opacity *= on ? 1 : 0;
                break;
            case engine::AnimationKind::SlideInFromRight:
                targets.offsetX += on ? 0 : SlideDistance;
                targets.opacity *= on ? 1 : 0;
                break;
            case engine::AnimationKind::Pulse:
                targets.opacity *= on ? 0.6 : 1;
                break;
        }
    }
    return targets;
}

QString LayoutName(engine::ChildLayout layout) {
    switch (layout) {
        case engine::ChildLayout::Column:
            return "column";
        case engine::ChildLayout::Row:
            return "row";
        case engine::ChildLayout::Free:
            // Leaves the switch for the shared return below, which also gives any value not listed
            // a valid name.
            break;
    }
    return "free";
}

}  // namespace

// The id and kind are read only here, which fits the kind property being CONSTANT. The resolver
// must be in place before Refresh runs, as Refresh calls it for an element with a picture.
ElementObject::ElementObject(engine::Element& element, PictureResolver pictures,
                             AfterInput afterInput, InputErrorReporter onInputError,
                             QObject* parent)
    : QObject(parent),
      element_(&element),
      id_(element.GetId()),
      pictures_(std::move(pictures)),
      afterInput_(std::move(afterInput)),
      onInputError_(std::move(onInputError)),
      kind_(ToQString(std::string(engine::KindName(element.Kind())))) {
    Refresh(element);
}

void ElementObject::Refresh(engine::Element& element) {
    // Updated even when the revision is unchanged, which also attaches the object again after
    // Detach. The element passed must have the same id and kind as the first, since those are not
    // read again.
    element_ = &element;
    // seenRevision_ starts at the largest 64-bit value, so the first call from the constructor
    // does not match an ordinary revision and reads everything.
    if (element.Revision() == seenRevision_) {
        return;
    }
    seenRevision_ = element.Revision();
    name_ = ToQString(element.Name());
    active_ = element.ActiveSelf();
    interactable_ = element.Interactable();
    text_ = ToQString(element.Text());
    placeholder_ = ToQString(element.Placeholder());
    textColor_ = ToQColor(element.TextColor());
    placeholderColor_ = ToQColor(element.PlaceholderColor());
    tint_ = ToQColor(element.Tint());
    // Uses tint_, so it must stay below the line that sets it: the tint is part of the picture's
    // address. An element without a picture gets an empty URL and the resolver is not called.
    picture_ = element.Picture().empty()
                   ? QUrl()
                   : TintedPictures::Address(pictures_(element.Picture()), tint_);
    fontSize_ = element.FontSize();
    frame_ = element.Frame();
    layout_ = LayoutName(element.Layout());
    spacing_ = element.Spacing();
    isOn_ = element.IsOn();
    // Cleared first, or each refresh would append the options to those of the last one.
    options_.clear();
    for (const auto& option : element.Options()) {
        options_.push_back(ToQString(option));
    }
    value_ = element.Value();
    verticalScroll_ = element.VerticalScroll();
    layoutRebuilds_ = static_cast<int>(element.LayoutRebuilds());
    AnimationTargets targets = TargetsOf(element);
    animOpacity_ = targets.opacity;
    animOffsetX_ = targets.offsetX;
    animOffsetY_ = targets.offsetY;
    keepPlace_ = element.Flag("KeepPlace");
    rounded_ = element.Flag("Rounded");
    fitText_ = element.Flag("FitText");
    alignStart_ = element.Flag("AlignStart");
    serif_ = element.Flag("Serif");
    textRightToLeft_ = text_.isRightToLeft();
    // Emitted last, because QML bindings read the properties back during the signal and would
    // otherwise see a mix of old and new state.
    emit stateChanged();
}

// Compares the pointers in order, so a reordered list counts as a change while an identical one
// emits nothing and spares QML the rebuild. Only the pointers are stored; ownership is not taken
// here.
void ElementObject::SetChildObjects(QList<QObject*> children) {
    if (children != children_) {
        children_ = std::move(children);
        emit childrenChanged();
    }
}

// Runs `input` before returning, which is why the callers' lambdas may capture their parameters by
// reference.
template <class F>
void ElementObject::Deliver(F&& input) {
    if (element_ == nullptr) {
        return;
    }
    // A handler that throws must not end the app: like a failed frame callback it is
    // reported and the player carries on (handlers leave their state as it was on failure).
    try {
        input(*element_);
    } catch (const std::exception& e) {
        if (onInputError_) {
            onInputError_("Input on " + element_->PathFromRoot() + " failed: " + e.what());
        }
    } catch (...) {
        if (onInputError_) {
            onInputError_("Input on " + element_->PathFromRoot() + " failed");
        }
    }
    // Reached after a failed input too, since a handler may have changed something before it
    // threw.
    if (afterInput_) {
        afterInput_();  // the input may have changed anything; redraw at once
    }
}

void ElementObject::click() {
    Deliver([](engine::Element& e) { e.Click(); });
}
// toStdString encodes as UTF-8, the encoding ToQString expects when the text comes back.
void ElementObject::typeText(const QString& text) {
    Deliver([&](engine::Element& e) { e.Type(text.toStdString()); });
}
void ElementObject::submit() {
    Deliver([](engine::Element& e) { e.Submit(); });
}
// isOn_ is left alone, so if the element ends up in another state than the player asked for, the
// next changed Refresh shows the element's state.
void ElementObject::toggle(bool on) {
    Deliver([&](engine::Element& e) { e.UserToggle(on); });
}
void ElementObject::choose(int index) {
    Deliver([&](engine::Element& e) { e.UserChoose(index); });
}
void ElementObject::userScroll(double position) {
    Deliver([&](engine::Element& e) { e.UserScroll(position); });
}

}  // namespace valskarn::frontend
