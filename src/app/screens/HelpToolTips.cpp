/*
 * Shows help texts in a popup and closes it again, with the wording in eight languages held in the
 * tables below. Start wires the help controls to ShowToolTip and the opacityRectangle element to
 * CloseToolTip, then reads the language that later clicks use. A click passes its key to
 * ToolTipText, which picks the table and the language. The popup and the rectangle are switched on
 * and off together. A separate small controller at the end handles the credits button.
 */
#include "app/screens/HelpToolTips.hpp"

#include "app/Localisation.hpp"
#include "app/Localised.hpp"
#include "app/PrefsStore.hpp"

namespace valskarn::app {

namespace {

// One entry per language, in the order en, fr, it, es, de, ko, ru, ar. The position alone ties a
// text to its language, so a new entry must keep that order. In Russian the name Valskarn carries
// a Cyrillic case ending, which a change of the name has to respect.
constexpr LocalisedTexts MinPlayers = {
    "If this number of warriors betray, defenders of Valskarn lose the battle.",
    "Si ce nombre de guerriers trahit, les défenseurs d'Valskarn perdent la bataille.",
    "Se questo numero di guerrieri tradisce, i difensori di Valskarn perdono la battaglia.",
    "Si este número de guerreros traiciona, los defensores de Valskarn pierden la batalla.",
    "Wenn diese Anzahl von Kriegern verrät, verlieren Verteidiger von Valskarn die Schlacht.",
    "이 수의 전사가 배신하면 Valskarn의 수비수가 전투에서 패배합니다.",
    "Если такое количество воинов предаст, защитники Valskarnа проиграют битву.",
    "إذا خان هذا العدد من المحاربين ، يخسر المدافعون عن Valskarn المعركة."};

// Adjacent literals join into one string and only a comma ends a language's text. A comma lost
// between two languages would merge them and shift the later ones by one place; a piece that
// continues a sentence needs its trailing space.
constexpr LocalisedTexts VoteCycle = {
    "Shows the number of warriors needed for each battle. The elder has to pick this number of "
    "warriors and the rest has to approve it for the battle to begin.",
    "Affiche le nombre de guerriers nécessaires pour chaque bataille. L'ancien doit choisir ce "
    "nombre de guerriers et les autres doivent l'approuver pour que la bataille commence.",
    "Mostra il numero di guerrieri necessari per ogni battaglia. L'anziano deve scegliere questo "
    "numero di guerrieri e il resto deve approvarlo affinché la battaglia abbia inizio.",
    "Muestra el número de guerreros necesarios para cada batalla. El anciano tiene que elegir "
    "este número de guerreros y el resto tiene que aprobarlo para que comience la batalla.",
    "Zeigt die Anzahl der Krieger an, die für jede Schlacht benötigt werden. Der Älteste muss "
    "diese Anzahl von Kriegern auswählen und der Rest muss sie genehmigen, damit der Kampf "
    "beginnen kann.",
    "각 전투에 필요한 전사의 수를 표시합니다. 연장자는이 수의 전사를 선택해야하고 나머지는 "
    "전투를 시작하기 위해 승인해야합니다.",
    "Показывает количество воинов, необходимое для каждой битвы. Старший должен выбрать это "
    "количество воинов, а остальные должны одобрить его, чтобы битва началась.",
    "يظهر عدد المحاربين اللازمين لكل معركة. يجب على الأكبر اختيار هذا العدد من المحاربين وعلى "
    "الباقين الموافقة عليه حتى تبدأ المعركة."};

// The limit of five rejections is written into the wording of each language, so changing it means
// editing all eight. German spells it out as "fünfmal", which a search for the digit 5 misses.
constexpr LocalisedTexts SkipCycle = {
    "When the team selected by the Elder is not approved by the rest, the skip cycle moves a "
    "step forward. If teams are rejected 5 times consecutively, evil wins.",
    "Lorsque l'équipe sélectionnée par l'Ancien n'est pas approuvée par les autres, le cycle de "
    "saut avance d'une étape. Si les équipes sont rejetées 5 fois de suite, le mal l'emporte.",
    "Quando la squadra selezionata dall'Anziano non è approvata dagli altri, il ciclo di salto "
    "avanza di un passo. Se le squadre vengono rifiutate 5 volte di seguito, il male vince.",
    "Cuando el equipo seleccionado por el Anciano no es aprobado por el resto, el ciclo de salto "
    "avanza un paso. Si los equipos son rechazados 5 veces consecutivas, el mal gana.",
    "Wenn das vom Ältesten ausgewählte Team vom Rest nicht genehmigt wird, geht der Sprungzyklus "
    "einen Schritt weiter. Wenn Teams fünfmal hintereinander abgelehnt werden, gewinnt das "
    "Böse.",
    "Elder가 선택한 팀이 나머지 팀의 승인을받지 못하면 건너 뛰기주기가 한 단계 진행됩니다. 팀이 "
    "5 회 연속 거부되면 악이 승리합니다.",
    "Когда команда, выбранная Старейшиной, не одобряется остальными, цикл пропуска продвигается "
    "на один шаг. Если команды отклоняются 5 раз подряд, зло побеждает.",
    "عندما لا يوافق الباقون على الفريق الذي اختاره الشيخ ، تتقدم دورة التخطي خطوة واحدة. إذا تم "
    "رفض الفرق 5 مرات متتالية ، فإن الشر يفوز."};

// Describes what the control shows without giving numbers, so the text holds for a table of any
// size.
constexpr LocalisedTexts PlayerCount = {
    "Shows the number of players who are true defenders of Valskarn, and the number of players "
    "who are agents of the enemy in disguise.",
    "Affiche le nombre de joueurs qui sont de vrais défenseurs d'Valskarn et le nombre de joueurs "
    "qui sont des agents de l'ennemi déguisés.",
    "Mostra il numero di giocatori che sono veri difensori di Valskarn e il numero di giocatori "
    "che sono agenti del nemico sotto mentite spoglie.",
    "Muestra el número de jugadores que son verdaderos defensores de Valskarn y el número de "
    "jugadores que son agentes del enemigo disfrazados.",
    "Zeigt die Anzahl der Spieler an, die echte Verteidiger von Valskarn sind, und die Anzahl der "
    "Spieler, die verkleidete Agenten des Feindes sind.",
    "Valskarn의 진정한 수비수 인 플레이어 수와 변장 한 적의 요원 인 플레이어 수를 표시합니다.",
    "Показывает количество игроков, которые являются настоящими защитниками Valskarnа, и "
    "количество игроков, которые являются замаскированными агентами врага.",
    "يُظهر عدد اللاعبين الذين يعتبرون مدافعين حقيقيين عن Valskarn ، وعدد اللاعبين الذين هم عملاء "
    "متخفون للعدو."};

// Each tooltip key and the control that opens it.
constexpr std::pair<std::string_view, std::string_view> ToolTipControls[] = {
    {"minPlayers", "minFails"},
    {"voteCycle", "voteCycle"},
    {"skipCycle", "skipCycle"},
    {"playerCount", "playerCount"},
};

}  // namespace

// The keys are those of ToolTipControls; a new tooltip needs a row there and a branch here. An
// unknown key gives an empty text, which ShowToolTip would display as an empty popup.
std::string ToolTipText(std::string_view key, std::string_view lang) {
    if (key == "minPlayers") {
        return Localised(lang, MinPlayers);
    }
    if (key == "voteCycle") {
        return Localised(lang, VoteCycle);
    }
    if (key == "skipCycle") {
        return Localised(lang, SkipCycle);
    }
    if (key == "playerCount") {
        return Localised(lang, PlayerCount);
    }
    return {};
}

void HelpToolTipHandler::Start() {
    ToolTipComp = &Get("ToolTipComp");
    ToopTipMessage = &Get("ToopTipMessage");
    opacityRectangle = &Get("opacityRectangle");
    for (const auto& [key, control] : ToolTipControls) {
        // The key is copied into the handler as a view. It points at a string literal, so it stays
        // valid after the loop has ended. Key and control name can differ: a click on "minFails"
        // asks for "minPlayers".
        Get(control).AddOnClick([this, key = key] { ShowToolTip(key); });
    }
    opacityRectangle->AddOnClick([this] { CloseToolTip(); });
    // Unreadable preferences do not stop the screen: the failure is logged and the tooltips appear
    // in English. The language is stored here rather than read again at each click.
    try {
        lang = ReadLanguageCode(*PrefsStore::Instance(Device()));
    } catch (const std::exception&) {
        Log().Log("Locale Exception");
        lang = "en";
    }
}

// The message is set before the popup is activated, so the popup does not open on an earlier text.
// Clicking another control while it is open simply replaces the text.
void HelpToolTipHandler::ShowToolTip(std::string_view key) {
    ToopTipMessage->SetText(ToolTipText(key, lang));
    ToolTipComp->SetActive(true);
    opacityRectangle->SetActive(true);
}

void HelpToolTipHandler::CloseToolTip() {
    ToopTipMessage->SetText("");
    opacityRectangle->SetActive(false);
    ToolTipComp->SetActive(false);
}

// Hides the same two elements as CloseToolTip but leaves the message in place; the next
// ShowToolTip overwrites it.
void HelpToolTipHandler::deactivatePopup() {
    opacityRectangle->SetActive(false);
    ToolTipComp->SetActive(false);
}

void fadeInOutScript::Start() {
    engine::Element& animatorCreditsPopup = Get("animatorCreditsPopup");
    // The handler refers to the element itself, not to the local name, so it may run after Start
    // has returned as long as the element exists. A click only clears the IsFadeP2 flag.
    Get("buttonCredits").AddOnClick([&animatorCreditsPopup] {
        animatorCreditsPopup.SetFlag("IsFadeP2", false);
    });
}

}  // namespace valskarn::app
