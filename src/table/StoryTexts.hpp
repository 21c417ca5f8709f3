/*
 * Holds the fixed wording that the story functions turn into titles, lines, role cards, history
 * rows and the shared timeline. Each constant gives one message as eight positional entries:
 * English, French, Italian, Spanish, German, Korean, Russian, Arabic, so an entry left out or
 * swapped puts the wrong language on screen. Messages nest: a fail phrase goes inside a battle
 * line, and a joined list of names goes inside a team, vote or role line. Several messages come in
 * variants with the same meaning but different facts, and the caller has to pick the one whose
 * claims are true of the game. The constants are inline and constexpr, so including the header in
 * several source files still gives one object for each.
 */
#pragma once
// The texts of the table's story (its moments, the role card, the history and the shared
// timeline) in the eight languages, in the order of app::LanguageCodes. {0} and {1} are filled in
// by the story.

#include "app/Localised.hpp"

namespace valskarn::table::texts {

using app::LocalisedTexts;

// With 4 and 3 this reads "Team accepted, 4 to 3". The two numbers carry no labels, so whoever
// fills them in must keep to one order.
inline constexpr LocalisedTexts TeamAccepted = {
    "Team accepted, {0} to {1}",       "Équipe acceptée, {0} contre {1}",
    "Squadra accettata, {0} a {1}",    "Equipo aceptado, {0} a {1}",
    "Team angenommen, {0} zu {1}",     "팀 승인, {0} 대 {1}",
    "Команда принята, {0} против {1}", "قُبل الفريق، {0} مقابل {1}"};
// Differs from the untallied text below in needing both counts, so it fits only when the votes of
// the rejected team are known.
inline constexpr LocalisedTexts TeamRejected = {
    "Team rejected, {0} to {1}",         "Équipe refusée, {0} contre {1}",
    "Squadra respinta, {0} a {1}",       "Equipo rechazado, {0} a {1}",
    "Team abgelehnt, {0} zu {1}",        "팀 거부, {0} 대 {1}",
    "Команда отклонена, {0} против {1}", "رُفض الفريق، {0} مقابل {1}"};
// For a rejected team whose votes the room document did not keep. It has no placeholders, because
// showing 0 to 0 would claim a tally that nobody saw.
inline constexpr LocalisedTexts TeamRejectedUntallied = {
    "Team rejected",  "Équipe refusée", "Squadra respinta",  "Equipo rechazado",
    "Team abgelehnt", "팀 거부",        "Команда отклонена", "رُفض الفريق"};
// {0} is a whole list of names already joined into one string, {1} the battle number: "EIR, HILDA
// and TYR go to battle 2". The verbs are plural, so the sentence expects more than one name.
// Korean adds its polite ending once, after the last name of the list.
inline constexpr LocalisedTexts TeamGoes = {
    "{0} go to battle {1}",     "{0} partent pour la bataille {1}", "{0} vanno alla battaglia {1}",
    "{0} van a la batalla {1}", "{0} ziehen in Schlacht {1}",       "{0}님이 전투 {1}에 나갑니다",
    "{0} идут в битву {1}",     "{0} يذهبون إلى المعركة {1}"};
// {0} is the attempt within the round and {1} the battle, so attempt 2 in battle 3 gives "Team 2
// of 5 for battle 3 turned down". The limit of 5 is written into the text, not filled in. Korean
// names the battle before the team, so the placeholders must be replaced by their number and not
// by their place in the sentence.
inline constexpr LocalisedTexts RejectedAttempt = {
    "Team {0} of 5 for battle {1} turned down: the crown passes on",
    "Équipe {0} sur 5 pour la bataille {1} refusée : la couronne passe",
    "Squadra {0} di 5 per la battaglia {1} respinta: la corona passa",
    "Equipo {0} de 5 para la batalla {1} rechazado: la corona pasa",
    "Team {0} von 5 für Schlacht {1} abgelehnt: die Krone geht weiter",
    "전투 {1}의 {0}/5번째 팀 거부: 왕관이 넘어갑니다",
    "Команда {0} из 5 для битвы {1} отклонена: корона переходит",
    "رُفض الفريق {0} من 5 للمعركة {1}: ينتقل التاج"};
// The warning before the last chance, used in place of the general text at attempt 4. The 4 is
// fixed, and the battle stays {1} although there is no {0}, so the arguments keep the same
// positions as in RejectedAttempt: 4 and 3 still give "battle 3". Renumbering it to {0} would
// print the attempt as the battle.
inline constexpr LocalisedTexts FourthRejected = {
    "Team 4 of 5 for battle {1} turned down: one more and the evil side wins",
    "Équipe 4 sur 5 pour la bataille {1} refusée : encore une et le mal gagne",
    "Squadra 4 di 5 per la battaglia {1} respinta: un'altra e vince il male",
    "Equipo 4 de 5 para la batalla {1} rechazado: uno más y gana el mal",
    "Team 4 von 5 für Schlacht {1} abgelehnt: noch eins und die Bösen gewinnen",
    "전투 {1}의 4/5번째 팀 거부: 한 번 더 거부되면 악의 편이 이깁니다",
    "Команда 4 из 5 для битвы {1} отклонена: ещё одна, и побеждает зло",
    "رُفض الفريق 4 من 5 للمعركة {1}: رفض آخر ويفوز جانب الشر"};
// The fifth rejection ends the game, so this says who wins and nothing about the crown passing on.
// It has no placeholders, since the round makes no difference to the result.
inline constexpr LocalisedTexts FifthRejected = {
    "Five teams in a row turned down: the evil side wins",
    "Cinq équipes refusées d'affilée : le mal gagne",
    "Cinque squadre respinte di fila: vince il male",
    "Cinco equipos rechazados seguidos: gana el mal",
    "Fünf Teams in Folge abgelehnt: die Bösen gewinnen",
    "다섯 팀이 연속으로 거부되었습니다: 악의 편이 이깁니다",
    "Пять команд подряд отклонены: побеждает зло",
    "رُفضت خمسة فرق متتالية: يفوز جانب الشر"};

// {0} is the battle number and {1} a complete fail phrase, one of the three below, not a bare
// number: "Battle 1 passed: no fail".
inline constexpr LocalisedTexts BattlePassed = {
    "Battle {0} passed: {1}",    "Bataille {0} réussie : {1}", "Battaglia {0} vinta: {1}",
    "Batalla {0} superada: {1}", "Schlacht {0} gewonnen: {1}", "전투 {0} 성공: {1}",
    "Битва {0} выиграна: {1}",   "نجحت المعركة {0}: {1}"};
// Takes the same two arguments as BattlePassed, so the result alone decides between them: battle 2
// with one fail gives "Battle 2 failed: 1 fail".
inline constexpr LocalisedTexts BattleFailed = {
    "Battle {0} failed: {1}",   "Bataille {0} échouée : {1}", "Battaglia {0} fallita: {1}",
    "Batalla {0} fallida: {1}", "Schlacht {0} verloren: {1}", "전투 {0} 실패: {1}",
    "Битва {0} проиграна: {1}", "فشلت المعركة {0}: {1}"};
// Zero has its own wording, which lets a battle line end in a phrase instead of a 0.
inline constexpr LocalisedTexts NoFail = {
    "no fail",         "aucun échec", "nessun fallimento", "ningún fallo",
    "kein Fehlschlag", "실패 없음",   "ни одного провала", "بلا فشل"};
// The singular, with the number already written in and no placeholder. It is separate because the
// noun changes form after one in most of these languages, as in "1 fail" but "2 fails".
inline constexpr LocalisedTexts OneFail = {"1 fail",       "1 échec", "1 fallimento", "1 fallo",
                                           "1 Fehlschlag", "실패 1",  "1 провал",     "فشل واحد"};
// For two fails or more. Russian and Korean put the noun before the number; in Russian this avoids
// the noun forms that would otherwise change between, say, 2 and 5. Filling in 1 would give "1
// fails" in English, which is what OneFail prevents.
inline constexpr LocalisedTexts SomeFails = {"{0} fails",     "{0} échecs",      "{0} fallimenti",
                                             "{0} fallos",    "{0} Fehlschläge", "실패 {0}",
                                             "провалов: {0}", "{0} حالات فشل"};
// {0} counts the battles that passed and {1} those that failed, since a failed battle is a win for
// evil. After a pass, a fail and a pass it reads "Battles won: good 2, evil 1".
inline constexpr LocalisedTexts BattlesSoFar = {
    "Battles won: good {0}, evil {1}",         "Batailles gagnées : bien {0}, mal {1}",
    "Battaglie vinte: bene {0}, male {1}",     "Batallas ganadas: bien {0}, mal {1}",
    "Gewonnene Schlachten: Gut {0}, Böse {1}", "이긴 전투: 선 {0}, 악 {1}",
    "Выиграно битв: добро {0}, зло {1}",       "المعارك المكسوبة: الخير {0}، الشر {1}"};
// True only of the failed battle that brings evil to three. EndThreeFailed says the same for the
// ending itself; some languages share the wording and others do not, so a change to one should be
// checked against the other.
inline constexpr LocalisedTexts ThirdFailed = {
    "Three battles failed: the evil side wins",     "Trois batailles échouées : le mal gagne",
    "Tre battaglie fallite: vince il male",         "Tres batallas fallidas: gana el mal",
    "Drei Schlachten verloren: die Bösen gewinnen", "세 전투가 실패했습니다: 악의 편이 이깁니다",
    "Три битвы проиграны: побеждает зло",           "فشلت ثلاث معارك: يفوز جانب الشر"};

// Written about the Assassin in the third person, for the players who wait. The player who makes
// the choice needs the HuntYours pair instead.
inline constexpr LocalisedTexts HuntTitle = {
    "The Assassin is choosing...",  "L'Assassin choisit...",   "L'Assassino sta scegliendo...",
    "El Asesino está eligiendo...", "Der Attentäter wählt...", "암살자가 고르는 중...",
    "Убийца выбирает...",           "القاتل يختار..."};
// Explains why the game goes on after good has its three wins: the hunt can still turn the result.
// It names nobody, so it gives away no role while the choice is open.
inline constexpr LocalisedTexts HuntLine = {
    "The good side won three battles. If the Assassin names the Seer, evil wins",
    "Le bien a gagné trois batailles. Si l'Assassin désigne le Voyant, le mal gagne",
    "Il bene ha vinto tre battaglie. Se l'Assassino nomina il Veggente, vince il male",
    "El bien ganó tres batallas. Si el Asesino nombra al Vidente, gana el mal",
    "Die Guten gewannen drei Schlachten. Nennt der Attentäter den Seher, gewinnen die Bösen",
    "선의 편이 세 번 이겼습니다. 암살자가 예언자를 맞히면 악이 이깁니다",
    "Добро выиграло три битвы. Если Убийца назовёт Провидца, победит зло",
    "فاز الخير بثلاث معارك. إن سمّى القاتل العرّاف، يفوز الشر"};
// Addressed to the player who hunts, as an instruction. Showing it to anyone else would ask them
// for a choice that is not theirs.
inline constexpr LocalisedTexts HuntYoursTitle = {
    "Name the Seer",   "Désignez le Voyant",  "Nomina il Veggente", "Nombra al Vidente",
    "Nenne den Seher", "예언자를 지목하세요", "Назовите Провидца",  "سمِّ العرّاف"};
// The same moment as HuntLine seen from the evil side: good's three wins are "three battles lost"
// here, and "your side" means evil.
inline constexpr LocalisedTexts HuntYoursLine = {
    "Three battles lost, but name the Seer and your side still wins",
    "Trois batailles perdues, mais désignez le Voyant et votre camp gagne encore",
    "Tre battaglie perse, ma nomina il Veggente e la tua parte vince ancora",
    "Tres batallas perdidas, pero nombra al Vidente y tu bando aún gana",
    "Drei Schlachten verloren, doch nenne den Seher und deine Seite gewinnt noch",
    "세 전투를 졌지만, 예언자를 맞히면 당신의 편이 이깁니다",
    "Три битвы проиграны, но назовите Провидца, и ваша сторона победит",
    "خسرتم ثلاث معارك، لكن سمِّ العرّاف ويفوز جانبك"};

// {0} is the player who made the pick and {1} the one picked, as in "SIGURD named EIR, the Seer".
// Swapping them would still read well but would name the wrong Seer, so the order matters.
inline constexpr LocalisedTexts EndSeerNamed = {
    "Three battles won, but {0} named {1}, the Seer: evil wins",
    "Trois batailles gagnées, mais {0} a désigné {1}, le Voyant : le mal gagne",
    "Tre battaglie vinte, ma {0} ha nominato {1}, il Veggente: vince il male",
    "Tres batallas ganadas, pero {0} nombró a {1}, el Vidente: gana el mal",
    "Drei Schlachten gewonnen, aber {0} nannte {1}, den Seher: die Bösen gewinnen",
    "세 전투를 이겼지만 {0}님이 예언자 {1}님을 지목했습니다: 악이 이깁니다",
    "Три битвы выиграны, но {0} назвал {1}, Провидца: побеждает зло",
    "رُبحت ثلاث معارك، لكن {0} سمّى {1}، العرّاف: يفوز الشر"};
// The counterpart for a wrong guess, with the same argument order as EndSeerNamed. It states that
// {1} is not the Seer and that good wins, so it must not stand in for an ending without a pick.
inline constexpr LocalisedTexts EndSeerMissed = {
    "Three battles won, and {0} named {1}, who is not the Seer: good wins",
    "Trois batailles gagnées, et {0} a désigné {1}, qui n'est pas le Voyant : le bien gagne",
    "Tre battaglie vinte, e {0} ha nominato {1}, che non è il Veggente: vince il bene",
    "Tres batallas ganadas, y {0} nombró a {1}, que no es el Vidente: gana el bien",
    "Drei Schlachten gewonnen, und {0} nannte {1}, nicht den Seher: die Guten gewinnen",
    "세 전투를 이겼고 {0}님이 예언자가 아닌 {1}님을 지목했습니다: 선이 이깁니다",
    "Три битвы выиграны, а {0} назвал {1}, не Провидца: побеждает добро",
    "رُبحت ثلاث معارك، ثم سمّى {0} اللاعبَ {1}، وليس العرّاف: يفوز الخير"};
// The ending sentence for three failed battles. It needs no names, because no hunt takes place
// when evil has already won.
inline constexpr LocalisedTexts EndThreeFailed = {"Three battles failed: evil wins",
                                                  "Trois batailles échouées : le mal gagne",
                                                  "Tre battaglie fallite: vince il male",
                                                  "Tres batallas fallidas: gana el mal",
                                                  "Drei Schlachten verloren: die Bösen gewinnen",
                                                  "세 전투가 실패했습니다: 악이 이깁니다",
                                                  "Три битвы проиграны: побеждает зло",
                                                  "فشلت ثلاث معارك: يفوز الشر"};
// The five rejections are in a row within one round, so they are not a total over the whole game:
// two rejected teams in battle 1 and three in battle 2 do not end it.
inline constexpr LocalisedTexts EndFiveRejected = {
    "Five teams rejected in a row: evil wins",
    "Cinq équipes refusées d'affilée : le mal gagne",
    "Cinque squadre respinte di fila: vince il male",
    "Cinco equipos rechazados seguidos: gana el mal",
    "Fünf Teams in Folge abgelehnt: die Bösen gewinnen",
    "다섯 팀이 연속으로 거부되었습니다: 악이 이깁니다",
    "Пять команд подряд отклонены: побеждает зло",
    "رُفضت خمسة فرق متتالية: يفوز الشر"};
// Names no winner, unlike the other endings, because a stopped game was not decided by battles,
// votes or the hunt.
inline constexpr LocalisedTexts EndStopped = {"The game was stopped",
                                              "La partie a été arrêtée",
                                              "La partita è stata interrotta",
                                              "La partida se detuvo",
                                              "Das Spiel wurde beendet",
                                              "게임이 중단되었습니다",
                                              "Игра остановлена",
                                              "أُوقفت اللعبة"};

// A heading for the player's own card only; the roles of all players have their own text, Roles.
inline constexpr LocalisedTexts YourRole = {"Your role", "Votre rôle",  "Il tuo ruolo",
                                            "Tu papel",  "Deine Rolle", "당신의 역할",
                                            "Ваша роль", "دورك"};
// The side is written out beside the role name, since a name such as Percival does not tell a new
// player which side it belongs to.
inline constexpr LocalisedTexts GoodSide = {"Good side",      "Camp du bien", "Parte del bene",
                                            "Bando del bien", "Gute Seite",   "선의 편",
                                            "Сторона добра",  "جانب الخير"};
// The same label for evil. The two differ in more than one word in some languages, so they are
// whole phrases and not a side name put into a shared pattern.
inline constexpr LocalisedTexts EvilSide = {"Evil side",     "Camp du mal", "Parte del male",
                                            "Bando del mal", "Böse Seite",  "악의 편",
                                            "Сторона зла",   "جانب الشر"};
// {0} is the joined list of the evil players this role sees. The sentence presents it as the evil
// side without exceptions, so it fits only when nobody on that side is hidden from the Seer.
inline constexpr LocalisedTexts SeesSeer = {
    "You see the evil side: {0}. Keep it hidden: the Assassin hunts you at the end",
    "Vous voyez le camp du mal : {0}. Restez discret : l'Assassin vous traque à la fin",
    "Vedi la parte del male: {0}. Non tradirti: alla fine l'Assassino ti cerca",
    "Ves al bando del mal: {0}. No te delates: al final el Asesino te busca",
    "Du siehst die Bösen: {0}. Verrate dich nicht: am Ende jagt dich der Attentäter",
    "악의 편이 보입니다: {0}. 들키지 마세요: 마지막에 암살자가 당신을 찾습니다",
    "Вы видите сторону зла: {0}. Не выдайте себя: в конце Убийца ищет вас",
    "ترى جانب الشر: {0}. أخفِ ذلك: في النهاية يطاردك القاتل"};
// For a game with Mordred. The list in {0} has to leave him out, and the text tells the Seer that
// it is incomplete without saying who is missing. Including his name would contradict the sentence
// and give him away.
inline constexpr LocalisedTexts SeesSeerHidden = {
    "You see the evil side: {0}. Mordred is hidden from you",
    "Vous voyez le camp du mal : {0}. Mordred vous est caché",
    "Vedi la parte del male: {0}. Mordred ti è nascosto",
    "Ves al bando del mal: {0}. Mordred se te oculta",
    "Du siehst die Bösen: {0}. Mordred bleibt dir verborgen",
    "악의 편이 보입니다: {0}. 모드레드는 보이지 않습니다",
    "Вы видите сторону зла: {0}. Мордред от вас скрыт",
    "ترى جانب الشر: {0}. موردريد مخفي عنك"};
// Two names, and the sentence does not say which is which. The order they are filled in would
// become a clue if the Seer's name came first every time.
inline constexpr LocalisedTexts SeesCandidates = {
    "One of {0} and {1} is the Seer, the other Morgana",
    "L'un de {0} et {1} est le Voyant, l'autre Morgana",
    "Uno tra {0} e {1} è il Veggente, l'altro Morgana",
    "Uno de {0} y {1} es el Vidente, el otro Morgana",
    "Einer von {0} und {1} ist der Seher, der andere Morgana",
    "{0}님과 {1}님 중 한 명은 예언자, 다른 한 명은 모르가나입니다",
    "Один из {0} и {1} — Провидец, другой — Моргана",
    "أحد {0} و{1} هو العرّاف، والآخر مورغانا"};
// For a single candidate, when no Morgana stands beside the Seer. The text is then a certainty, so
// using it while two candidates exist would be false.
inline constexpr LocalisedTexts SeesOneCandidate = {
    "{0} is the Seer: keep them safe",  "{0} est le Voyant : protégez-le",
    "{0} è il Veggente: proteggilo",    "{0} es el Vidente: protégelo",
    "{0} ist der Seher: beschütze ihn", "{0}님이 예언자입니다: 지켜 주세요",
    "{0} — Провидец: берегите его",     "{0} هو العرّاف: احمِه"};
// For a good role without knowledge. The advice takes the place of a list, since an empty list in
// one of the other texts would leave a sentence with a hole in it.
inline constexpr LocalisedTexts SeesNoOne = {
    "You know no one: watch the votes and the battles",
    "Vous ne connaissez personne : observez les votes et les batailles",
    "Non conosci nessuno: osserva i voti e le battaglie",
    "No conoces a nadie: observa los votos y las batallas",
    "Du kennst niemanden: achte auf die Stimmen und die Schlachten",
    "아무도 모릅니다: 투표와 전투를 지켜보세요",
    "Вы никого не знаете: следите за голосами и битвами",
    "لا تعرف أحدًا: راقب الأصوات والمعارك"};
// The plain text for an evil role; {0} lists the other evil players it knows. The three variants
// that follow start with the same sentence and add one fact about the role, so a correction to the
// opening belongs in all four.
inline constexpr LocalisedTexts SeesAllies = {
    "You know your allies: {0}",        "Vous connaissez vos alliés : {0}",
    "Conosci i tuoi alleati: {0}",      "Conoces a tus aliados: {0}",
    "Du kennst deine Verbündeten: {0}", "당신의 동료를 압니다: {0}",
    "Вы знаете союзников: {0}",         "تعرف حلفاءك: {0}"};
// Adds the hunt, which happens only when good wins three battles. It prepares the player for the
// HuntYours texts.
inline constexpr LocalisedTexts SeesAlliesAssassin = {
    "You know your allies: {0}. If good wins three battles, you name the Seer",
    "Vous connaissez vos alliés : {0}. Si le bien gagne trois batailles, vous désignez le Voyant",
    "Conosci i tuoi alleati: {0}. Se il bene vince tre battaglie, nomini il Veggente",
    "Conoces a tus aliados: {0}. Si el bien gana tres batallas, nombras al Vidente",
    "Du kennst deine Verbündeten: {0}. Gewinnen die Guten dreimal, nennst du den Seher",
    "당신의 동료를 압니다: {0}. 선이 세 번 이기면 당신이 예언자를 지목합니다",
    "Вы знаете союзников: {0}. Если добро выиграет три битвы, вы назовёте Провидца",
    "تعرف حلفاءك: {0}. إن فاز الخير بثلاث معارك، تسمّي أنت العرّاف"};
// The other half of SeesSeerHidden: this player is missing from the Seer's list, and learns it
// here.
inline constexpr LocalisedTexts SeesAlliesHidden = {
    "You know your allies: {0}. The Seer cannot see you",
    "Vous connaissez vos alliés : {0}. Le Voyant ne vous voit pas",
    "Conosci i tuoi alleati: {0}. Il Veggente non ti vede",
    "Conoces a tus aliados: {0}. El Vidente no te ve",
    "Du kennst deine Verbündeten: {0}. Der Seher sieht dich nicht",
    "당신의 동료를 압니다: {0}. 예언자는 당신을 보지 못합니다",
    "Вы знаете союзников: {0}. Провидец вас не видит",
    "تعرف حلفاءك: {0}. العرّاف لا يراك"};
// The other half of SeesCandidates: this player is one of the two names Percival gets. It says
// "possible" because Percival cannot tell them apart.
inline constexpr LocalisedTexts SeesAlliesCandidate = {
    "You know your allies: {0}. Percival sees you as a possible Seer",
    "Vous connaissez vos alliés : {0}. Percival vous prend peut-être pour le Voyant",
    "Conosci i tuoi alleati: {0}. Percival ti vede come un possibile Veggente",
    "Conoces a tus aliados: {0}. Percival te ve como posible Vidente",
    "Du kennst deine Verbündeten: {0}. Percival hält dich vielleicht für den Seher",
    "당신의 동료를 압니다: {0}. 퍼시벌은 당신을 예언자로 볼 수 있습니다",
    "Вы знаете союзников: {0}. Персиваль видит в вас возможного Провидца",
    "تعرف حلفاءك: {0}. يراك برسيفال عرّافًا محتملًا"};
// For an evil role cut off from its own side. It has no {0}, and its second half holds only if the
// allies' lists leave this player out as well.
inline constexpr LocalisedTexts SeesAlone = {
    "You know no one, and your allies do not know you",
    "Vous ne connaissez personne, et vos alliés ne vous connaissent pas",
    "Non conosci nessuno, e i tuoi alleati non conoscono te",
    "No conoces a nadie, y tus aliados no te conocen",
    "Du kennst niemanden, und deine Verbündeten kennen dich nicht",
    "아무도 모르고, 동료도 당신을 모릅니다",
    "Вы никого не знаете, и союзники не знают вас",
    "لا تعرف أحدًا، ولا يعرفك حلفاؤك"};
inline constexpr LocalisedTexts TapToClose = {
    "Tap to close",         "Touchez pour fermer", "Tocca per chiudere",       "Toca para cerrar",
    "Tippen zum Schließen", "눌러서 닫기",         "Коснитесь, чтобы закрыть", "اضغط للإغلاق"};

// For a game still going on; the wording promises more to come, which is why a finished game has
// its own title below.
inline constexpr LocalisedTexts HistoryTitle = {
    "The story so far", "L'histoire jusqu'ici", "La storia finora", "La historia hasta ahora",
    "Bisher geschehen", "지금까지의 이야기",    "Что было",         "القصة حتى الآن"};
inline constexpr LocalisedTexts HistoryTitleEnd = {"The story of the game",
                                                   "L'histoire de la partie",
                                                   "La storia della partita",
                                                   "La historia de la partida",
                                                   "Die Geschichte des Spiels",
                                                   "이번 게임의 이야기",
                                                   "История игры",
                                                   "قصة اللعبة"};
// Shown in place of rows. It promises the first team's vote, so it is true only before any team
// has been voted on.
inline constexpr LocalisedTexts HistoryEmpty = {
    "Nothing has happened yet: the first team's vote will show here",
    "Rien ne s'est encore passé : le vote de la première équipe s'affichera ici",
    "Non è ancora successo nulla: qui apparirà il voto della prima squadra",
    "Aún no ha pasado nada: aquí se verá la votación del primer equipo",
    "Noch ist nichts geschehen: hier erscheint die Abstimmung über das erste Team",
    "아직 아무 일도 없었습니다: 첫 팀의 투표가 여기에 표시됩니다",
    "Пока ничего не было: здесь появится голосование за первую команду",
    "لم يحدث شيء بعد: سيظهر هنا تصويت الفريق الأول"};
// The one text here with three placeholders: battle, team within that battle, and who picked it.
// With 2, 1 and EIR it reads "Battle 2, team 1: picked by EIR". Code that replaces only {0} and
// {1} would leave "{2}" on screen.
inline constexpr LocalisedTexts HistoryHead = {
    "Battle {0}, team {1}: picked by {2}",       "Bataille {0}, équipe {1} : choisie par {2}",
    "Battaglia {0}, squadra {1}: scelta da {2}", "Batalla {0}, equipo {1}: elegido por {2}",
    "Schlacht {0}, Team {1}: gewählt von {2}",   "전투 {0}, 팀 {1}: {2}님의 선택",
    "Битва {0}, команда {1}: выбрал {2}",        "المعركة {0}، الفريق {1}: اختاره {2}"};
// Both placeholders are joined lists of names. In a unanimous vote one list is empty and needs
// Nobody in its place, or the line would end after "rejected by".
inline constexpr LocalisedTexts HistoryVotes = {"Accepted by {0} · rejected by {1}",
                                                "Acceptée par {0} · refusée par {1}",
                                                "Accettata da {0} · respinta da {1}",
                                                "Aceptado por {0} · rechazado por {1}",
                                                "Angenommen von {0} · abgelehnt von {1}",
                                                "승인: {0} · 거부: {1}",
                                                "За: {0} · против: {1}",
                                                "قبله {0} · رفضه {1}"};
// {0} is the fail phrase here, whereas in BattlePassed it is the battle number. The short form
// leaves the number out because its row already shows it.
inline constexpr LocalisedTexts PassedShort = {"Passed: {0}",   "Réussie : {0}", "Vinta: {0}",
                                               "Superada: {0}", "Gewonnen: {0}", "성공: {0}",
                                               "Выиграна: {0}", "نجحت: {0}"};
// With one fail this gives "Failed: 1 fail". The argument is again a finished phrase, so a bare
// number would read as "Failed: 1".
inline constexpr LocalisedTexts FailedShort = {"Failed: {0}",    "Échouée : {0}", "Fallita: {0}",
                                               "Fallida: {0}",   "Verloren: {0}", "실패: {0}",
                                               "Проиграна: {0}", "فشلت: {0}"};
// Explains the marks of the timeline. The signs ✓ and ✗ are the same in every language, so
// changing a mark where it is drawn means changing all eight entries.
inline constexpr LocalisedTexts TimelineLegend = {
    "Ring: went on the team · crown: picked it · ✓ accepted · ✗ rejected",
    "Anneau : dans l'équipe · couronne : l'a choisie · ✓ accepté · ✗ refusé",
    "Anello: nella squadra · corona: l'ha scelta · ✓ accettato · ✗ respinto",
    "Anillo: en el equipo · corona: lo eligió · ✓ aceptó · ✗ rechazó",
    "Ring: im Team · Krone: hat es gewählt · ✓ angenommen · ✗ abgelehnt",
    "고리: 팀에 포함 · 왕관: 팀을 고름 · ✓ 승인 · ✗ 거부",
    "Кольцо: в команде · корона: выбрал её · ✓ за · ✗ против",
    "الحلقة: في الفريق · التاج: اختاره · ✓ قبول · ✗ رفض"};
// The short row label: battle, then attempt, so "Battle 2 · 1" is the first team of battle 2 and
// not a score.
inline constexpr LocalisedTexts TeamShort = {
    "Battle {0} · {1}",   "Bataille {0} · {1}", "Battaglia {0} · {1}", "Batalla {0} · {1}",
    "Schlacht {0} · {1}", "전투 {0} · {1}",     "Битва {0} · {1}",     "المعركة {0} · {1}"};
// Worded to follow the "by" of HistoryVotes, hence the German dative "niemandem" after "von". Used
// alone or as a subject, some of these forms would be wrong.
inline constexpr LocalisedTexts Nobody = {"nobody",    "personne", "nessuno", "nadie",
                                          "niemandem", "없음",     "никто",   "لا أحد"};
// {0} is the whole list of players with their roles, already joined, as in "EIR Seer, HILDA
// Morgana".
inline constexpr LocalisedTexts Roles = {"Roles: {0}",   "Rôles : {0}", "Ruoli: {0}",
                                         "Papeles: {0}", "Rollen: {0}", "역할: {0}",
                                         "Роли: {0}",    "الأدوار: {0}"};
inline constexpr LocalisedTexts ShareStory = {
    "Share the story",   "Partager l'histoire", "Condividi la storia", "Compartir la historia",
    "Geschichte teilen", "이야기 공유",         "Поделиться историей", "شارك القصة"};
inline constexpr LocalisedTexts StoryButton = {"The story",   "L'histoire",     "La storia",
                                               "La historia", "Die Geschichte", "이야기",
                                               "История",     "القصة"};
// The game's name stays in Latin letters in all eight entries, also in Korean, Russian and Arabic.
inline constexpr LocalisedTexts StorySubject = {"Valskarn: the story of our game",
                                                "Valskarn : l'histoire de notre partie",
                                                "Valskarn: la storia della nostra partita",
                                                "Valskarn: la historia de nuestra partida",
                                                "Valskarn: die Geschichte unseres Spiels",
                                                "Valskarn: 우리 게임의 이야기",
                                                "Valskarn: история нашей игры",
                                                "Valskarn: قصة لعبتنا"};
// The space after the comma is part of the text, so joining code adds none. Arabic has its own
// comma sign, which is why even this is localised.
inline constexpr LocalisedTexts Comma = {", ", ", ", ", ", ", ", ", ", ", ", ", ", "، "};
// Goes between the last two names only, with Comma between the earlier ones: three names give
// "EIR, HILDA and TYR". The spaces are part of the text. Arabic has none after its letter, because
// the word is written joined to the next name. Korean uses a comma, since its word for "and"
// changes with the sound before it. Trimming these strings would run names together.
inline constexpr LocalisedTexts And = {" and ", " et ", " e ", " y ", " und ", ", ", " и ", " و"};

}  // namespace valskarn::table::texts
