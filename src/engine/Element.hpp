#pragma once
// A named element of a scene: a node of the scene tree with the state every kind of control
// shares (active, interactable, text, colours, picture, animation flags) and the parts that only
// some kinds use (toggle, drop-down, scroll view, audio). Controllers find elements by name or
// path and change them; a backend draws them and feeds user input back in.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/Color.hpp"

namespace valskarn::engine {

class Scene;

enum class ElementKind {
    Panel,
    Text,
    Image,
    Button,
    InputField,
    Toggle,
    Dropdown,
    ScrollView,
    Audio
};

std::string_view KindName(ElementKind kind);
std::optional<ElementKind> KindFromName(std::string_view name);

// How a backend plays an animation flag; the headless backend only records the flag.
enum class AnimationKind {
    FadeIn,
    FadeOut,
    SlideInFromBottom,
    SlideInFromTop,
    SlideInFromLeft,
    SlideInFromRight,
    Pulse
};

std::string_view AnimationName(AnimationKind kind);
std::optional<AnimationKind> AnimationFromName(std::string_view name);

// Where an element sits inside its parent: a rectangle in the parent's design units. Children of
// a parent with a column layout are stacked top to bottom instead and use only the height.
struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    friend bool operator==(const Rect&, const Rect&) = default;
};

enum class ChildLayout { Free, Column, Row };

class Element {
public:
    using Id = std::uint64_t;
    using ClickHandler = std::function<void()>;
    using TextHandler = std::function<void(const std::string&)>;
    using BoolHandler = std::function<void(bool)>;
    using IndexHandler = std::function<void(int)>;

    Element(std::string name, ElementKind kind);
    Element(const Element&) = delete;
    Element& operator=(const Element&) = delete;
    ~Element();

    Id GetId() const { return id_; }
    const std::string& Name() const { return name_; }
    void SetName(std::string name);
    ElementKind Kind() const { return kind_; }
    Element* Parent() const { return parent_; }
    Scene* OwnerScene() const;

    // Tree. Lookups return null when nothing matches; the *Required forms throw naming the path.
    std::size_t ChildCount() const { return children_.size(); }
    Element& Child(std::size_t index) const;
    const std::vector<std::unique_ptr<Element>>& Children() const { return children_; }
    Element* FindChild(std::string_view name) const;
    // "a/b/c": each step names a direct child.
    Element* FindPath(std::string_view path) const;
    Element& At(std::string_view path) const;
    // Depth-first, this element excluded.
    Element* FindDescendant(std::string_view name) const;
    std::size_t IndexInParent() const;
    std::string PathFromRoot() const;

    Element& AddChild(std::unique_ptr<Element> child);
    // A deep copy of this element's state and children, without handlers (they belong to the
    // controller that bound them), appended as the last child of `parent`.
    Element& CloneUnder(Element& parent) const;
    // Removes this element from the tree at once; its storage lives until the end of the frame,
    // so a handler may destroy the element it runs on.
    void Destroy();

    // State.
    bool ActiveSelf() const { return active_; }
    bool ActiveInHierarchy() const;
    void SetActive(bool active);
    bool Interactable() const { return interactable_; }
    void SetInteractable(bool interactable);

    const std::string& Text() const { return text_; }
    void SetText(std::string text);
    const std::string& Placeholder() const { return placeholder_; }
    void SetPlaceholder(std::string text);
    Color TextColor() const { return textColor_; }
    void SetTextColor(Color color);
    Color PlaceholderColor() const { return placeholderColor_; }
    void SetPlaceholderColor(Color color);
    Color Tint() const { return tint_; }
    void SetTint(Color color);
    const std::string& Picture() const { return picture_; }
    void SetPicture(std::string assetName);
    double FontSize() const { return fontSize_; }
    void SetFontSize(double size);
    // The label key the localisation fills this element's text from; empty for none.
    const std::string& LabelKey() const { return labelKey_; }
    void SetLabelKey(std::string key);

    Rect Frame() const { return frame_; }
    void SetFrame(Rect frame);
    ChildLayout Layout() const { return layout_; }
    void SetLayout(ChildLayout layout);
    double Spacing() const { return spacing_; }
    void SetSpacing(double spacing);

    // Animation flags: named booleans; an absent flag reads false.
    bool Flag(std::string_view name) const;
    void SetFlag(std::string_view name, bool value);
    const std::map<std::string, bool, std::less<>>& Flags() const { return flags_; }
    // Which animation a flag plays. An element without animations has no animator.
    void SetAnimation(std::string_view flag, AnimationKind kind);
    void RemoveAnimations();
    bool HasAnimator() const { return !animations_.empty(); }
    const std::map<std::string, AnimationKind, std::less<>>& Animations() const {
        return animations_;
    }

    // Toggle.
    bool IsOn() const { return isOn_; }
    void SetIsOn(bool on);  // notifies like a user change when the value changes
    void SetIsOnWithoutNotify(bool on);

    // Drop-down.
    const std::vector<std::string>& Options() const { return options_; }
    void SetOptions(std::vector<std::string> options);
    int Value() const { return value_; }
    void SetValue(int index);  // notifies when the value changes
    void SetValueWithoutNotify(int index);

    // Scroll view: normalised vertical position, 1 = top, 0 = bottom.
    double VerticalScroll() const { return verticalScroll_; }
    void SetVerticalScroll(double position);
    // Asks the backend to bring the layout of this subtree up to date now.
    void RebuildLayout();
    std::uint64_t LayoutRebuilds() const { return layoutRebuilds_; }

    // Audio: the clip plays, looping, while the element is active in the hierarchy.
    const std::string& Clip() const { return clip_; }
    void SetClip(std::string assetName);
    bool IsPlaying() const {
        return kind_ == ElementKind::Audio && !clip_.empty() && ActiveInHierarchy();
    }

    // Handlers. Several may be bound; they run in the order bound.
    void AddOnClick(ClickHandler handler);
    void AddOnTextChanged(TextHandler handler);
    void AddOnTextSubmitted(TextHandler handler);
    void AddOnToggleChanged(BoolHandler handler);
    void AddOnValueChanged(IndexHandler handler);
    void RemoveAllHandlers();

    // User input, as a backend delivers it. Clicks and edits reach only an element that is
    // active in the hierarchy and interactable; each returns whether it was delivered.
    bool Click();
    bool Type(std::string text);
    bool Submit();
    bool UserToggle(bool on);
    bool UserChoose(int index);
    bool UserScroll(double position);
    bool AcceptsInput() const;

    // Bumped on every change of this element's own state; a backend re-reads when it moved.
    std::uint64_t Revision() const { return revision_; }

private:
    friend class Scene;
    void Touch();
    void TouchStructure();
    void CopyStateFrom(const Element& other);
    void NotifyToggle();
    void NotifyValue();

    Id id_;
    std::string name_;
    ElementKind kind_;
    Element* parent_ = nullptr;
    Scene* scene_ = nullptr;  // set on the root only
    std::vector<std::unique_ptr<Element>> children_;

    bool active_ = true;
    bool interactable_ = true;
    std::string text_;
    std::string placeholder_;
    Color textColor_ = Color::Black();
    Color placeholderColor_ = {128, 128, 128, 255};
    Color tint_ = Color::White();
    std::string picture_;
    double fontSize_ = 28;
    std::string labelKey_;
    Rect frame_;
    ChildLayout layout_ = ChildLayout::Free;
    double spacing_ = 0;
    std::map<std::string, bool, std::less<>> flags_;
    std::map<std::string, AnimationKind, std::less<>> animations_;
    bool isOn_ = false;
    std::vector<std::string> options_;
    int value_ = 0;
    double verticalScroll_ = 1;
    std::uint64_t layoutRebuilds_ = 0;
    std::string clip_;

    std::vector<ClickHandler> onClick_;
    std::vector<TextHandler> onTextChanged_;
    std::vector<TextHandler> onTextSubmitted_;
    std::vector<BoolHandler> onToggle_;
    std::vector<IndexHandler> onValue_;

    std::uint64_t revision_ = 0;
};

// A loaded scene: its name and the root of its element tree.
class Scene {
public:
    Scene(std::string name, std::unique_ptr<Element> root);
    Scene(const Scene&) = delete;
    Scene& operator=(const Scene&) = delete;
    ~Scene();

    const std::string& Name() const { return name_; }
    Element& Root() const { return *root_; }

    // "roomIdOnTable/LoaderStart/LoadingText": the first step is the first element of that name
    // anywhere in the scene (depth first), each further step a direct child.
    Element* Find(std::string_view pathOrName) const;
    Element& Get(std::string_view pathOrName) const;  // throws when absent

    // Bumped on every clone, destroy or re-parent: the backend rebuilds its item tree.
    std::uint64_t StructureRevision() const { return structureRevision_; }
    // Bumped on any change at all.
    std::uint64_t Revision() const { return revision_; }

    void ForEach(const std::function<void(Element&)>& visit) const;

    // Frees destroyed elements; the engine calls it at the end of each frame.
    void FreeDestroyed();

private:
    friend class Element;
    std::string name_;
    std::unique_ptr<Element> root_;
    std::vector<std::unique_ptr<Element>> destroyed_;
    std::uint64_t structureRevision_ = 0;
    std::uint64_t revision_ = 0;
};

}  // namespace valskarn::engine
