#pragma once
// The texts the table screen's code writes, in the eight languages (en, fr, it, es, de, ko, ru,
// ar); labels that never change live in the scene's label tables instead.

#include "app/Localised.hpp"

namespace valskarn::table::texts {

using app::LocalisedTexts;

inline constexpr LocalisedTexts RoomIdLong = {
    "Room ID: ", "ID de la chambre: ", "ID stanza: ",  "Dueño: ", "Zimmerausweis: ",
    "방 ID: ",   "Владелец ID: ",      "معرف الغرفة: "};
inline constexpr LocalisedTexts RoomIdShort = {
    "ID: ", "ID: ", "ID: ", "Dueño: ", "ID: ", "ID: ", "ID: ", "هوية شخصية: "};
inline constexpr LocalisedTexts StartGame = {"Start Game",    "Démarrer jeu",  "Inizia il gioco",
                                             "Empezar juego", "Spiel starten", "게임을 시작하다",
                                             "Начать игру",   "بدء اللعبة"};

inline constexpr LocalisedTexts ExitQuestion = {"ARE YOU SURE YOU WANT TO EXIT?",
                                                "Êtes-vous sûr de vouloir quitter?",
                                                "Siete sicuri di voler uscire?",
                                                "¿Estás seguro de que quieres salir?",
                                                "Sie sind sicher, dass Sie beenden wollen?",
                                                "종료 하시겠습니까?",
                                                "Вы уверены, что хотите выйти?",
                                                "هل أنت متأكد من انك تريد الخروج؟"};
inline constexpr LocalisedTexts RestartQuestion = {"ARE YOU SURE YOU WANT TO RESTART?",
                                                   "êtes-vous sûr de vouloir redémarrer?",
                                                   "Sei sicuro di voler ricominciare?",
                                                   "¿Estás seguro de que quieres reiniciar?",
                                                   "Sind Sie sicher, dass Sie neu starten möchten?",
                                                   "다시 시작 하시겠습니까?",
                                                   "вы уверены, что хотите перезапустить?",
                                                   "هل انت متأكد انك تريد اعادة التشغيل؟"};

inline constexpr LocalisedTexts ServerErrorTitle = {"ERROR !", "ERREUR !", "ERRORE!",  "ERROR !",
                                                    "ERROR !", "오류!",    "ОШИБКА !", "خطأ !"};
inline constexpr LocalisedTexts ServerErrorMessage = {
    "Cannot connect to the server. Please reload the game.",
    "Impossible de se connecter au serveur. Veuillez recharger le jeu.",
    "Impossibile connettersi al server. Ricarica il gioco.",
    "No se puede conectar al servidor. Vuelve a cargar el juego.",
    "Kann nicht mit dem Server verbinden. Bitte lade das Spiel neu.",
    "서버에 연결할 수 없습니다. 게임을 새로 고침하세요.",
    "Невозможно подключиться к серверу. Пожалуйста, перезагрузите игру.",
    "لا يمكن الاتصال بالخادم. يرجى إعادة تحميل اللعبة."};
inline constexpr LocalisedTexts ConnectionErrorTitle = {
    "Connection Error!",  "Erreur de connexion!", "Errore di connessione!", "¡Error de conexión!",
    "Verbindungsfehler!", "연결 오류!",           "Ошибка соединения!",     "خطأ في الإتصال!"};
inline constexpr LocalisedTexts ConnectionErrorMessage = {
    "Cannot connect to the server. Please reload.",
    "Impossible de se connecter au serveur. Veuillez recharger.",
    "Impossibile connettersi al server. Ricarica per favore.",
    "No se puede conectar al servidor. Vuelva a cargar.",
    "Kann nicht mit dem Server verbinden. Bitte neu laden.",
    "서버에 연결할 수 없습니다. 새로 고침하세요.",
    "Невозможно подключиться к серверу. Пожалуйста, перезагрузите.",
    "لا يمكن الاتصال بالخادم. أعد التحميل من فضلك."};
inline constexpr LocalisedTexts KickedTitle = {"Alert!",    "ALERT !", "METTERE IN GUARDIA !",
                                               "ALERTA !",  "ALARM!",  "경고!",
                                               "ТРЕВОГА !", "إنذار !"};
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
inline constexpr LocalisedTexts Waiting = {
    "Waiting for five or more players",  "En attente de cinq joueurs ou plus",
    "Aspettando cinque o più giocatori", "Atendante kvin aŭ pli da ludantoj",
    "Warten auf fünf oder mehr Spieler", "5 명 이상의 플레이어를 기다리는 중",
    "Ожидание пяти или более игроков",   "في انتظار خمسة لاعبين أو أكثر"};
inline constexpr LocalisedTexts Ready = {"Ready",  "Prêt",   "Pronto",  "Listo",
                                         "Bereit", "준비된", "Готовый", "مستعد"};
inline constexpr LocalisedTexts Cancel = {"Cancel",     "Annuler", "Annulla", "Cancelar",
                                          "Stornieren", "취소",    "Отмена",  "يلغي"};

}  // namespace valskarn::table::texts
