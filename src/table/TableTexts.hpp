/*
 * Holds the wording of the table screen as constant tables, one per message, from the lobby
 * through the errors to the hints during a game. An entry's place in its table decides its
 * language, so each table must keep all its entries in the same order, even where several are
 * equal. Messages with numbered placeholders are patterns that the screen fills in; what a number
 * stands for differs from one hint to the next, so a hint and the values passed to it must be
 * changed together. The others are complete as they stand.
 */
#pragma once
// The texts the table screen's code writes, in the eight languages (en, fr, it, es, de, ko, ru,
// ar); labels that never change live in the scene's label tables instead.

#include "app/Localised.hpp"

namespace valskarn::table::texts {

using app::LocalisedTexts;

// The room's id, not an owner's or a person's identity card.
inline constexpr LocalisedTexts RoomIdLong = {
    "Room ID: ", "ID de la salle: ", "ID stanza: ",  "ID de la sala: ",
    "Raum-ID: ", "방 ID: ",          "ID комнаты: ", "معرف الغرفة: "};
// The space at the end is part of each label and parts it from what follows. Seven entries are the
// same, but they are still written out, because the Arabic one is found by its place.
inline constexpr LocalisedTexts RoomIdShort = {
    "ID: ", "ID: ", "ID: ", "ID: ", "ID: ", "ID: ", "ID: ", "المعرّف: "};
// The line breaks follow the width of the texts, not the languages: here three entries stand on
// each of the first two lines and two on the last. Count the entries, not the lines, when changing
// one.
inline constexpr LocalisedTexts StartGame = {"Start Game",    "Démarrer jeu",  "Inizia il gioco",
                                             "Empezar juego", "Spiel starten", "게임을 시작하다",
                                             "Начать игру",   "بدء اللعبة"};

// The punctuation belongs to each entry and must not be added by the screen: Spanish opens the
// question with its own mark, and Arabic closes it with a mirrored one.
inline constexpr LocalisedTexts ExitQuestion = {"ARE YOU SURE YOU WANT TO EXIT?",
                                                "Êtes-vous sûr de vouloir quitter?",
                                                "Siete sicuri di voler uscire?",
                                                "¿Estás seguro de que quieres salir?",
                                                "Sie sind sicher, dass Sie beenden wollen?",
                                                "종료 하시겠습니까?",
                                                "Вы уверены, что хотите выйти?",
                                                "هل أنت متأكد من انك تريد الخروج؟"};
// Asks about restarting, not leaving, and is otherwise built like ExitQuestion. It has no
// placeholder either, so it can be shown as it is.
inline constexpr LocalisedTexts RestartQuestion = {"ARE YOU SURE YOU WANT TO RESTART?",
                                                   "êtes-vous sûr de vouloir redémarrer?",
                                                   "Sei sicuro di voler ricominciare?",
                                                   "¿Estás seguro de que quieres reiniciar?",
                                                   "Sind Sie sicher, dass Sie neu starten möchten?",
                                                   "다시 시작 하시겠습니까?",
                                                   "вы уверены, что хотите перезапустить?",
                                                   "هل انت متأكد انك تريد اعادة التشغيل؟"};

// Goes with ServerErrorMessage. The exclamation mark, and the space that some languages put before
// it, are part of the entry.
inline constexpr LocalisedTexts ServerErrorTitle = {"ERROR !", "ERREUR !", "ERRORE!",  "ERROR !",
                                                    "ERROR !", "오류!",    "ОШИБКА !", "خطأ !"};
// Close to ConnectionErrorMessage but not the same: this one asks the player to reload the game,
// the other only to reload. A change to one wording does not reach the other.
inline constexpr LocalisedTexts ServerErrorMessage = {
    "Cannot connect to the server. Please reload the game.",
    "Impossible de se connecter au serveur. Veuillez recharger le jeu.",
    "Impossibile connettersi al server. Ricarica il gioco.",
    "No se puede conectar al servidor. Vuelve a cargar el juego.",
    "Kann nicht mit dem Server verbinden. Bitte lade das Spiel neu.",
    "서버에 연결할 수 없습니다. 게임을 새로 고침하세요.",
    "Невозможно подключиться к серверу. Пожалуйста, перезагрузите игру.",
    "لا يمكن الاتصال بالخادم. يرجى إعادة تحميل اللعبة."};
// The title for ConnectionErrorMessage. It names the connection, where ServerErrorTitle only says
// that there is an error, so exchanging the two titles changes what the player is told.
inline constexpr LocalisedTexts ConnectionErrorTitle = {
    "Connection Error!",  "Erreur de connexion!", "Errore di connessione!", "¡Error de conexión!",
    "Verbindungsfehler!", "연결 오류!",           "Ошибка соединения!",     "خطأ في الإتصال!"};
// The shorter of the two messages about an unreachable server. Its eight entries are complete
// sentences without a placeholder, so no detail of the failure can be passed in.
inline constexpr LocalisedTexts ConnectionErrorMessage = {
    "Cannot connect to the server. Please reload.",
    "Impossible de se connecter au serveur. Veuillez recharger.",
    "Impossibile connettersi al server. Ricarica per favore.",
    "No se puede conectar al servidor. Vuelva a cargar.",
    "Kann nicht mit dem Server verbinden. Bitte neu laden.",
    "서버에 연결할 수 없습니다. 새로 고침하세요.",
    "Невозможно подключиться к серверу. Пожалуйста, перезагрузите.",
    "لا يمكن الاتصال بالخادم. أعد التحميل من فضلك."};
// The title for KickedMessage, which stands further down, after NowOwner. Counted in order, the
// fifth entry, the German one, is "ALARM!" in the middle of the second line.
inline constexpr LocalisedTexts KickedTitle = {"Alert!",    "ALERT !", "METTERE IN GUARDIA !",
                                               "ALERTA !",  "ALARM!",  "경고!",
                                               "ТРЕВОГА !", "إنذار !"};
// The lobby's line for a player the owner role has just passed to.
inline constexpr LocalisedTexts NowOwner = {
    "The table is yours now", "La table est à vous maintenant", "Ora il tavolo è tuo",
    "Ahora la mesa es tuya",  "Der Tisch gehört jetzt dir",     "이제 이 테이블의 방장입니다",
    "Теперь стол ваш",        "أصبحت الطاولة لك الآن"};
// Speaks of the owner by role and has no placeholder, so no player's name is needed to show it.
inline constexpr LocalisedTexts KickedMessage = {"You've been kicked out by the owner",
                                                 "Vous avez été expulsé par le propriétaire",
                                                 "Sei stato espulso dal proprietario",
                                                 "El dueño te echó",
                                                 "Sie wurden vom Eigentümer rausgeschmissen",
                                                 "당신은 주인에 의해 쫓겨났습니다.",
                                                 "Вас выгнал хозяин",
                                                 "لقد طردك المالك"};

// The lobby. For "es" the two status lines are Esperanto, as the game has always shown them.
inline constexpr LocalisedTexts NotReady = {"One or more players not ready",
                                            "Un ou plusieurs joueurs pas prêts",
                                            "Uno o più giocatori non sono pronti",
                                            "Unu aŭ pluraj ludantoj ne pretas",
                                            "Ein oder mehrere Spieler sind nicht bereit",
                                            "한 명 이상의 플레이어가 준비되지 않았습니다.",
                                            "Один или несколько игроков не готовы",
                                            "لاعب واحد أو أكثر غير جاهز"};
// The five is written into each entry, as a word or, in Korean, as a digit. If the number of
// players needed ever changes, all eight entries have to be changed by hand.
inline constexpr LocalisedTexts Waiting = {
    "Waiting for five or more players",  "En attente de cinq joueurs ou plus",
    "Aspettando cinque o più giocatori", "Atendante kvin aŭ pli da ludantoj",
    "Warten auf fünf oder mehr Spieler", "5 명 이상의 플레이어를 기다리는 중",
    "Ожидание пяти или более игроков",   "في انتظار خمسة لاعبين أو أكثر"};
// A single word, and the "es" entry is Spanish here, unlike in the two status lines above.
inline constexpr LocalisedTexts Ready = {"Ready",  "Prêt",   "Pronto",  "Listo",
                                         "Bereit", "준비된", "Готовый", "مستعد"};
inline constexpr LocalisedTexts Cancel = {"Cancel",     "Annuler", "Annulla", "Cancelar",
                                          "Stornieren", "취소",    "Отмена",  "يلغي"};

// The line at the table's centre during a game: whose turn it is and what to do. {0}, {1} and
// {2} are filled in by the screen.
inline constexpr LocalisedTexts HintPickYours = {
    "You are the Elder: pick {0} warriors for battle {1}, then confirm",
    "Vous êtes l'Ancien : choisissez {0} guerriers pour la bataille {1}, puis confirmez",
    "Sei l'Anziano: scegli {0} guerrieri per la battaglia {1}, poi conferma",
    "Eres el Anciano: elige {0} guerreros para la batalla {1} y confirma",
    "Du bist der Älteste: wähle {0} Krieger für Schlacht {1} und bestätige",
    "당신이 장로입니다: 전투 {1}에 보낼 전사 {0}명을 고르고 확인하세요",
    "Вы Старейшина: выберите {0} воинов для битвы {1} и подтвердите",
    "أنت الشيخ: اختر {0} محاربين للمعركة {1} ثم أكّد"};
// The numbers shift against HintPickYours: there {0} is the count of warriors and {1} the battle,
// while here {0} is the player, {1} the count and {2} the battle. With 3 and 2 as the last two
// values, the English line ends in "picking 3 warriors for battle 2". Korean puts the battle
// before the count, so the values must be placed by number and not by order of appearance.
inline constexpr LocalisedTexts HintPickOther = {
    "{0} is picking {1} warriors for battle {2}",
    "{0} choisit {1} guerriers pour la bataille {2}",
    "{0} sta scegliendo {1} guerrieri per la battaglia {2}",
    "{0} está eligiendo {1} guerreros para la batalla {2}",
    "{0} wählt {1} Krieger für Schlacht {2}",
    "{0}님이 전투 {2}에 보낼 전사 {1}명을 고르는 중",
    "{0} выбирает {1} воинов для битвы {2}",
    "{0} يختار {1} محاربين للمعركة {2}"};
// {0} is the player whose team is voted on. Some languages attach an ending straight to it, such
// as the English 's, so the value must be the bare name without a space after it.
inline constexpr LocalisedTexts HintVoteYours = {
    "Do you accept {0}'s team? Everybody votes",
    "Acceptez-vous l'équipe de {0} ? Tout le monde vote",
    "Accetti la squadra di {0}? Votano tutti",
    "¿Aceptas el equipo de {0}? Todos votan",
    "Nimmst du das Team von {0} an? Alle stimmen ab",
    "{0}님의 팀을 받아들이겠습니까? 모두가 투표합니다",
    "Принимаете команду {0}? Голосуют все",
    "هل تقبل فريق {0}؟ الجميع يصوّت"};
// Takes the same single value as HintVoteYours, the name of the team's picker, but asks nothing of
// the reader.
inline constexpr LocalisedTexts HintVoteWait = {
    "Waiting for the votes on {0}'s team",     "En attente des votes sur l'équipe de {0}",
    "In attesa dei voti sulla squadra di {0}", "Esperando los votos sobre el equipo de {0}",
    "Warten auf die Stimmen zum Team von {0}", "{0}님의 팀에 대한 투표를 기다리는 중",
    "Ожидание голосов за команду {0}",         "في انتظار الأصوات على فريق {0}"};
// {0} is the battle's number here, not a player as in the vote hints. The Russian entry speaks of
// deciding the battle's outcome and does not name passing and failing.
inline constexpr LocalisedTexts HintQuestYours = {
    "You are on the quest: pass or fail battle {0}, in secret",
    "Vous partez en quête : réussissez ou sabotez la bataille {0}, en secret",
    "Sei nella missione: fai passare o fallire la battaglia {0}, in segreto",
    "Vas en la misión: aprueba o sabotea la batalla {0}, en secreto",
    "Du bist auf der Mission: lass Schlacht {0} gelingen oder scheitern, geheim",
    "당신은 원정대입니다: 전투 {0}의 성공 또는 실패를 비밀리에 고르세요",
    "Вы в походе: тайно решите исход битвы {0}",
    "أنت في المهمة: أنجح المعركة {0} أو أفشلها سرًّا"};
// Takes the battle's number like HintQuestYours and names nobody on the team.
inline constexpr LocalisedTexts HintQuestWait = {"The team is on the quest of battle {0}",
                                                 "L'équipe est en quête pour la bataille {0}",
                                                 "La squadra è in missione per la battaglia {0}",
                                                 "El equipo está en la misión de la batalla {0}",
                                                 "Das Team ist auf der Mission von Schlacht {0}",
                                                 "팀이 전투 {0}의 원정 중입니다",
                                                 "Команда в походе битвы {0}",
                                                 "الفريق في مهمة المعركة {0}"};
// Has no placeholder: it names neither the player whose team was refused nor the one who gets the
// crown next.
inline constexpr LocalisedTexts HintRejected = {
    "The team was turned down: the crown passes on",   "L'équipe est refusée : la couronne passe",
    "La squadra è respinta: la corona passa",          "El equipo fue rechazado: la corona pasa",
    "Das Team wurde abgelehnt: die Krone geht weiter", "팀이 거부되었습니다: 왕관이 넘어갑니다",
    "Команда отклонена: корона переходит дальше",      "رُفض الفريق: ينتقل التاج"};
// {0} is the battle's number. The Korean entry writes both forms of the particle after it, because
// the right one depends on how the number sounds: 1 would take the first and 2 the second.
inline constexpr LocalisedTexts HintBattleOver = {
    "Battle {0} is over",        "La bataille {0} est terminée",
    "La battaglia {0} è finita", "La batalla {0} ha terminado",
    "Schlacht {0} ist vorbei",   "전투 {0}이(가) 끝났습니다",
    "Битва {0} окончена",        "انتهت المعركة {0}"};
// Like HintPickYours it tells of two steps, a tap to choose and then a confirmation, so the
// wording has to follow the screen if that ever changes.
inline constexpr LocalisedTexts HintHuntYours = {
    "Tap the one you think is the Seer, then confirm",
    "Touchez celui que vous croyez être le Voyant, puis confirmez",
    "Tocca chi credi sia il Veggente, poi conferma",
    "Toca a quien creas que es el Vidente y confirma",
    "Tippe auf den, den du für den Seher hältst, und bestätige",
    "선견자라고 생각하는 사람을 누르고 확인하세요",
    "Коснитесь того, кто, по-вашему, Провидец, и подтвердите",
    "اضغط على من تظنه العرّاف ثم أكّد"};
// The three battles are written out in words, so another number of wins would mean changing each
// entry. The Seer is called by the same word as in HintHuntYours, with the Russian one in another
// case; keep the two hints alike when a role is renamed.
inline constexpr LocalisedTexts HintHuntWait = {
    "The good side won three battles: the Assassin is naming the Seer",
    "Le bien a gagné trois batailles : l'Assassin désigne le Voyant",
    "Il bene ha vinto tre battaglie: l'Assassino nomina il Veggente",
    "El bien ganó tres batallas: el Asesino nombra al Vidente",
    "Die Guten gewannen drei Schlachten: der Assassine benennt den Seher",
    "선한 편이 세 번 이겼습니다: 암살자가 선견자를 지목합니다",
    "Добро выиграло три битвы: Убийца называет Провидца",
    "فاز الخير بثلاث معارك: القاتل يسمّي العرّاف"};

}  // namespace valskarn::table::texts
