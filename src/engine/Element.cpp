/*
 * Implements the tree of screen elements and the scene that owns it. Parents own their children,
 * and only the root points at the scene, so an element finds its scene by climbing. State changes
 * go through setters that raise the element's and the scene's revision numbers, which lets a
 * reader detect a change by comparing numbers. User input enters through separate methods that
 * first check whether the element accepts it, then change state and run the bound handlers.
 * Destroyed elements of a scene are parked there until FreeDestroyed is called, so a handler may
 * destroy its own element.
 */
#include "engine/Element.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <stdexcept>
#include <utility>

namespace valskarn::engine {

namespace {

// Atomic, so elements built on different threads still get distinct ids. Counting starts at 1.
std::atomic<Element::Id> nextElementId{1};

constexpr std::array kindNames = {
    std::pair{ElementKind::Panel, std::string_view("panel")},
    std::pair{ElementKind::Text, std::string_view("text")},
    std::pair{ElementKind::Image, std::string_view("image")},
    std::pair{ElementKind::Button, std::string_view("button")},
    std::pair{ElementKind::InputField, std::string_view("input")},
    std::pair{ElementKind::Toggle, std::string_view("toggle")},
    std::pair{ElementKind::Dropdown, std::string_view("dropdown")},
    std::pair{ElementKind::ScrollView, std::string_view("scroll")},
    std::pair{ElementKind::Audio, std::string_view("audio")},
};

constexpr std::array animationNames = {
    std::pair{AnimationKind::FadeIn, std::string_view("fadeIn")},
    std::pair{AnimationKind::FadeOut, std::string_view("fadeOut")},
    std::pair{AnimationKind::SlideInFromBottom, std::string_view("slideInFromBottom")},
    std::pair{AnimationKind::SlideInFromTop, std::string_view("slideInFromTop")},
    std::pair{AnimationKind::SlideInFromLeft, std::string_view("slideInFromLeft")},
    std::pair{AnimationKind::SlideInFromRight, std::string_view("slideInFromRight")},
    std::pair{AnimationKind::Pulse, std::string_view("pulse")},
};

// A linear search, so the order of a table does not matter. A key without an entry gives "?",
// which KeyOf does not turn back into a key.
template <class Table, class Key>
auto NameOf(const Table& table, Key key) {
    for (const auto& [k, name] : table) {
        if (k == key) {
            return name;
        }
    }
    return std::string_view("?");
}

template <class Table>
auto KeyOf(const Table& table, std::string_view name)
    -> std::optional<typename Table::value_type::first_type> {
    for (const auto& [k, n] : table) {
        if (n == name) {
            return k;
        }
    }
    return std::nullopt;
}

// Assigns only on a real difference and never resets `changed`, so the caller must start it at
// false. Skipping equal values keeps the revisions still when a controller writes the same state
// every frame.
template <class T>
void Set(T& field, T value, bool& changed) {
    if (!(field == value)) {
        field = std::move(value);
        changed = true;
    }
}

}  // namespace

std::string_view KindName(ElementKind kind) {
    return NameOf(kindNames, kind);
}
std::optional<ElementKind> KindFromName(std::string_view name) {
    return KeyOf(kindNames, name);
}
std::string_view AnimationName(AnimationKind kind) {
    return NameOf(animationNames, kind);
}
std::optional<AnimationKind> AnimationFromName(std::string_view name) {
    return KeyOf(animationNames, name);
}

Element::Element(std::string name, ElementKind kind)
    : id_(nextElementId++), name_(std::move(name)), kind_(kind) {}

Element::~Element() = default;

// Climbs to the topmost element, because only a root has scene_ set. The result is null for a tree
// that is not attached to a scene yet, or no longer is.
Scene* Element::OwnerScene() const {
    const Element* top = this;
    while (top->parent_ != nullptr) {
        top = top->parent_;
    }
    return top->scene_;
}

// Raises this element's own number and the scene's, but not those of the parents in between. In a
// detached tree only the element's number moves.
void Element::Touch() {
    ++revision_;
    if (Scene* scene = OwnerScene()) {
        ++scene->revision_;
    }
}

// For children added or removed. It includes a plain Touch, so a structural change shows in the
// scene's ordinary revision as well.
void Element::TouchStructure() {
    Touch();
    if (Scene* scene = OwnerScene()) {
        ++scene->structureRevision_;
    }
}

void Element::SetName(std::string name) {
    if (name_ != name) {
        name_ = std::move(name);
        Touch();
    }
}

Element& Element::Child(std::size_t index) const {
    if (index >= children_.size()) {
        throw std::out_of_range("Element " + PathFromRoot() + " has no child at index " +
                                std::to_string(index));
    }
    return *children_[index];
}

Element* Element::FindChild(std::string_view name) const {
    for (const auto& child : children_) {
        if (child->name_ == name) {
            return child.get();
        }
    }
    return nullptr;
}

// Walks one direct child per step. Empty steps are skipped, so "a//b" and "/a/b/" both mean "a/b",
// and an empty path returns this element itself.
Element* Element::FindPath(std::string_view path) const {
    const Element* current = this;
    while (!path.empty()) {
        auto slash = path.find('/');
        std::string_view step = path.substr(0, slash);
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
        if (step.empty()) {
            continue;
        }
        current = current->FindChild(step);
        if (current == nullptr) {
            return nullptr;
        }
    }
    return const_cast<Element*>(current);
}

Element& Element::At(std::string_view path) const {
    if (Element* found = FindPath(path)) {
        return *found;
    }
    throw std::out_of_range("Element " + PathFromRoot() + " has no child at \"" +
                            std::string(path) + "\"");
}

// Searches depth first: with children A and B, a match anywhere below A wins over B itself, even
// though B is nearer to this element.
Element* Element::FindDescendant(std::string_view name) const {
    for (const auto& child : children_) {
        if (child->name_ == name) {
            return child.get();
        }
        if (Element* found = child->FindDescendant(name)) {
            return found;
        }
    }
    return nullptr;
}

// A root answers 0, the same as a first child, so the result alone does not tell them apart.
std::size_t Element::IndexInParent() const {
    if (parent_ == nullptr) {
        return 0;
    }
    const auto& siblings = parent_->children_;
    auto it = std::find_if(siblings.begin(), siblings.end(),
                           [this](const auto& sibling) { return sibling.get() == this; });
    return static_cast<std::size_t>(it - siblings.begin());
}

// Starts with the root's own name, as in "root/menu/ok". Scene::Find accepts that form, while
// FindPath called on the root expects "menu/ok".
std::string Element::PathFromRoot() const {
    if (parent_ == nullptr) {
        return name_;
    }
    return parent_->PathFromRoot() + "/" + name_;
}

Element& Element::AddChild(std::unique_ptr<Element> child) {
    if (!child) {
        throw std::invalid_argument("AddChild needs an element");
    }
    child->parent_ = this;
    // A former root may still carry a scene pointer; below a parent that link must be empty, as
    // the scene is now found by climbing.
    child->scene_ = nullptr;
    children_.push_back(std::move(child));
    TouchStructure();
    return *children_.back();
}

// Copies what the element shows and how it behaves, but not its identity, its place in the tree,
// its revision or its handlers. A new state field must be added here too, or clones will lose it.
void Element::CopyStateFrom(const Element& other) {
    active_ = other.active_;
    interactable_ = other.interactable_;
    text_ = other.text_;
    placeholder_ = other.placeholder_;
    textColor_ = other.textColor_;
    placeholderColor_ = other.placeholderColor_;
    tint_ = other.tint_;
    picture_ = other.picture_;
    fontSize_ = other.fontSize_;
    labelKey_ = other.labelKey_;
    frame_ = other.frame_;
    layout_ = other.layout_;
    spacing_ = other.spacing_;
    flags_ = other.flags_;
    animations_ = other.animations_;
    isOn_ = other.isOn_;
    options_ = other.options_;
    value_ = other.value_;
    verticalScroll_ = other.verticalScroll_;
    clip_ = other.clip_;
}

// Clones the whole subtree under the same names but with new ids and no handlers. The copy is
// finished before it is attached, so `parent` may even be this element: the loop over its children
// has ended by the time AddChild extends them.
Element& Element::CloneUnder(Element& parent) const {
    auto copy = std::make_unique<Element>(name_, kind_);
    copy->CopyStateFrom(*this);
    for (const auto& child : children_) {
        child->CloneUnder(*copy);
    }
    return parent.AddChild(std::move(copy));
}

void Element::Destroy() {
    if (parent_ == nullptr) {
        throw std::logic_error("The root of a scene cannot be destroyed: " + name_);
    }
    // Must be looked up before the links are cut, since OwnerScene climbs through parent_.
    Scene* scene = OwnerScene();
    Element* parent = parent_;
    auto& siblings = parent->children_;
    auto it = std::find_if(siblings.begin(), siblings.end(),
                           [this](const auto& sibling) { return sibling.get() == this; });
    // Takes ownership before the erase, which would otherwise free this element in the middle of
    // its own method.
    std::unique_ptr<Element> self = std::move(*it);
    siblings.erase(it);
    parent->TouchStructure();
    // From here on the element is a detached root: setters called on it no longer touch the scene,
    // and a second Destroy throws.
    parent_ = nullptr;
    if (scene != nullptr) {
        // Keeps the element and its subtree in memory until FreeDestroyed, since one of its
        // handlers may be what called Destroy.
        scene->destroyed_.push_back(std::move(self));
    }
    // Outside a scene nobody can be running a handler of ours from the frame loop: `self`
    // frees the element here.
}

bool Element::ActiveInHierarchy() const {
    for (const Element* e = this; e != nullptr; e = e->parent_) {
        if (!e->active_) {
            return false;
        }
    }
    return true;
}

// The body shared by the plain setters: assign if different, then touch. It declares a local
// variable, so it can be used once per function. None of these setters runs a handler, so SetText
// does not notify the text handlers as Type does.
#define VALSKARN_SETTER(field, value) \
    bool changed = false;             \
    Set(field, value, changed);       \
    if (changed) {                    \
        Touch();                      \
    }

void Element::SetActive(bool active) {
    VALSKARN_SETTER(active_, active)
}
void Element::SetInteractable(bool interactable) {
    VALSKARN_SETTER(interactable_, interactable)
}
void Element::SetText(std::string text) {
    VALSKARN_SETTER(text_, std::move(text))
}
void Element::SetPlaceholder(std::string text) {
    VALSKARN_SETTER(placeholder_, std::move(text))
}
void Element::SetTextColor(Color color) {
    VALSKARN_SETTER(textColor_, color)
}
void Element::SetPlaceholderColor(Color color) {
    VALSKARN_SETTER(placeholderColor_, color)
}
void Element::SetTint(Color color) {
    VALSKARN_SETTER(tint_, color)
}
void Element::SetPicture(std::string assetName) {
    VALSKARN_SETTER(picture_, std::move(assetName))
}
void Element::SetFontSize(double size) {
    VALSKARN_SETTER(fontSize_, size)
}
void Element::SetLabelKey(std::string key) {
    VALSKARN_SETTER(labelKey_, std::move(key))
}
void Element::SetFrame(Rect frame) {
    VALSKARN_SETTER(frame_, frame)
}
void Element::SetLayout(ChildLayout layout) {
    VALSKARN_SETTER(layout_, layout)
}
void Element::SetSpacing(double spacing) {
    VALSKARN_SETTER(spacing_, spacing)
}
void Element::SetClip(std::string assetName) {
    VALSKARN_SETTER(clip_, std::move(assetName))
}
void Element::SetIsOnWithoutNotify(bool on) {
    VALSKARN_SETTER(isOn_, on)
}

#undef VALSKARN_SETTER

// A flag that was never set reads as false.
bool Element::Flag(std::string_view name) const {
    auto found = flags_.find(name);
    return found != flags_.end() && found->second;
}

// The first write of a flag counts as a change even when the value is false, because it adds an
// entry; after that, only a different value touches the element.
void Element::SetFlag(std::string_view name, bool value) {
    auto found = flags_.find(name);
    if (found == flags_.end()) {
        flags_.emplace(std::string(name), value);
    } else if (found->second == value) {
        return;
    } else {
        found->second = value;
    }
    Touch();
}

// Holds one animation per flag, so a second call for the same flag replaces the first. It touches
// the element even if the kind stays the same.
void Element::SetAnimation(std::string_view flag, AnimationKind kind) {
    animations_[std::string(flag)] = kind;
    Touch();
}

void Element::RemoveAnimations() {
    if (!animations_.empty()) {
        animations_.clear();
        Touch();
    }
}

// Notifies only on a real change, so a handler that sets the same value again does not start an
// endless round.
void Element::SetIsOn(bool on) {
    if (isOn_ != on) {
        isOn_ = on;
        Touch();
        NotifyToggle();
    }
}

// Leaves the chosen index as it is and notifies nobody; a caller that needs another choice must
// set the value itself.
void Element::SetOptions(std::vector<std::string> options) {
    options_ = std::move(options);
    Touch();
}

void Element::SetValue(int index) {
    if (value_ != index) {
        value_ = index;
        Touch();
        NotifyValue();
    }
}

void Element::SetValueWithoutNotify(int index) {
    if (value_ != index) {
        value_ = index;
        Touch();
    }
}

// Clamps before comparing: a request for 1.3 becomes 1.0 and changes nothing if the position is
// already 1.0.
void Element::SetVerticalScroll(double position) {
    double clamped = std::clamp(position, 0.0, 1.0);
    if (verticalScroll_ != clamped) {
        verticalScroll_ = clamped;
        Touch();
    }
}

// Counts the request and touches the element unconditionally, so each call is visible even when no
// other state has changed.
void Element::RebuildLayout() {
    ++layoutRebuilds_;
    Touch();
}

void Element::AddOnClick(ClickHandler handler) {
    onClick_.push_back(std::move(handler));
}
void Element::AddOnTextChanged(TextHandler handler) {
    onTextChanged_.push_back(std::move(handler));
}
void Element::AddOnTextSubmitted(TextHandler handler) {
    onTextSubmitted_.push_back(std::move(handler));
}
void Element::AddOnToggleChanged(BoolHandler handler) {
    onToggle_.push_back(std::move(handler));
}
void Element::AddOnValueChanged(IndexHandler handler) {
    onValue_.push_back(std::move(handler));
}

// A notification already under way still finishes, because it loops over its own copy of the list.
void Element::RemoveAllHandlers() {
    onClick_.clear();
    onTextChanged_.clear();
    onTextSubmitted_.clear();
    onToggle_.clear();
    onValue_.clear();
}

// Handlers run on copies: a handler may bind more handlers or destroy this element.
void Element::NotifyToggle() {
    auto handlers = onToggle_;
    for (auto& handler : handlers) {
        // Reads the field afresh for each handler, so if one handler changes the state, those
        // after it receive the newer value.
        handler(isOn_);
    }
}

void Element::NotifyValue() {
    auto handlers = onValue_;
    for (auto& handler : handlers) {
        handler(value_);
    }
}

// The element's own interactable setting counts, not that of its ancestors, whereas a single
// inactive ancestor is enough to refuse input.
bool Element::AcceptsInput() const {
    return interactable_ && ActiveInHierarchy();
}

// Returns whether the click was accepted, not whether anything handled it: an active element
// without handlers still gives true.
bool Element::Click() {
    if (!AcceptsInput()) {
        return false;
    }
    auto handlers = onClick_;
    for (auto& handler : handlers) {
        handler();
    }
    return true;
}

// Typing the text already present is accepted and returns true, but runs no handler.
bool Element::Type(std::string text) {
    if (!AcceptsInput()) {
        return false;
    }
    if (text_ != text) {
        text_ = std::move(text);
        Touch();
        auto handlers = onTextChanged_;
        for (auto& handler : handlers) {
            handler(text_);
        }
    }
    return true;
}

// Passes on the current text without changing it, so repeated submits notify each time.
bool Element::Submit() {
    if (!AcceptsInput()) {
        return false;
    }
    auto handlers = onTextSubmitted_;
    for (auto& handler : handlers) {
        handler(text_);
    }
    return true;
}

// The input check applies only on this path; code that calls SetIsOn directly can change a
// disabled toggle. UserChoose and UserScroll are split from their setters in the same way.
bool Element::UserToggle(bool on) {
    if (!AcceptsInput()) {
        return false;
    }
    SetIsOn(on);
    return true;
}

bool Element::UserChoose(int index) {
    if (!AcceptsInput()) {
        return false;
    }
    SetValue(index);
    return true;
}

bool Element::UserScroll(double position) {
    if (!AcceptsInput()) {
        return false;
    }
    SetVerticalScroll(position);
    return true;
}

Scene::Scene(std::string name, std::unique_ptr<Element> root)
    : name_(std::move(name)), root_(std::move(root)) {
    if (!root_) {
        throw std::invalid_argument("A scene needs a root element");
    }
    // This one link ties the whole tree to the scene. It is a plain pointer to this object's
    // address.
    root_->scene_ = this;
}

Scene::~Scene() = default;

// The first step may name the root or an element at any depth; later steps must be direct
// children. For "menu/title" the first "menu" found is final: if it has no "title", the result is
// null even when another "menu" has one.
Element* Scene::Find(std::string_view pathOrName) const {
    auto slash = pathOrName.find('/');
    std::string_view first = pathOrName.substr(0, slash);
    Element* start = root_->Name() == first ? root_.get() : root_->FindDescendant(first);
    if (start == nullptr || slash == std::string_view::npos) {
        return start;
    }
    return start->FindPath(pathOrName.substr(slash + 1));
}

Element& Scene::Get(std::string_view pathOrName) const {
    if (Element* found = Find(pathOrName)) {
        return *found;
    }
    throw std::out_of_range("Scene " + name_ + " has no element \"" + std::string(pathOrName) +
                            "\"");
}

namespace {
// Visits a parent before its children and reads the children only after the parent's visit, so any
// added there are visited too. A visit must not add or remove siblings of its element, as the loop
// over them is still running.
void Visit(Element& element, const std::function<void(Element&)>& visit) {
    visit(element);
    for (const auto& child : element.Children()) {
        Visit(*child, visit);
    }
}
}  // namespace

void Scene::ForEach(const std::function<void(Element&)>& visit) const {
    Visit(*root_, visit);
}

// Call this only when no handler of a destroyed element can still be running; pointers to those
// elements dangle afterwards.
void Scene::FreeDestroyed() {
    destroyed_.clear();
}

}  // namespace valskarn::engine
