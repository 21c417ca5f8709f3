/*
 * Constant tables of display text, with no logic of their own. A LocalisedTexts tells its
 * languages apart by position alone: English, French, Italian, Spanish, German, Korean, Russian,
 * Arabic. The invitations carry a language code in each entry instead and stand in another order,
 * so an index into one kind of table means nothing in the other.
 */
#pragma once
// The messages the home screen sets, each in the eight languages (app::LocalisedTexts order),
// and the texts of the game invitation.

#include <array>
#include <string_view>

#include "app/Localised.hpp"

namespace valskarn::screens::home_texts {

// A game's room, not a bedroom or a hotel room: "salle", "stanza", "sala", "Raum", "방".
inline constexpr app::LocalisedTexts EnterRoomId = {"ENTER ROOM ID",
                                                    "ENTREZ L'ID DE LA SALLE",
                                                    "INSERISCI L'ID DELLA STANZA",
                                                    "INTRODUCE EL ID DE LA SALA",
                                                    "RAUM-ID EINGEBEN",
                                                    "방 코드를 입력하세요",
                                                    "ВВЕДИТЕ ИДЕНТИФИКАТОР КОМНАТЫ",
                                                    "أدخل معرف الغرفة"};
// For text that is wrong as an id in itself; NoSuchRoom speaks of an id that matches no room.
inline constexpr app::LocalisedTexts InvalidRoomId = {"INVALID ROOM ID",
                                                      "ID DE SALLE INVALIDE",
                                                      "ID STANZA NON VALIDO",
                                                      "ID DE SALA NO VÁLIDO",
                                                      "UNGÜLTIGE RAUM-ID",
                                                      "올바르지 않은 방 코드",
                                                      "НЕДЕЙСТВИТЕЛЬНЫЙ ИДЕНТИФИКАТОР КОМНАТЫ",
                                                      "معرف الغرفة غير صالح"};
// Four texts to a row, so the second row starts at the fifth position, German. A text left out
// would shift the later languages by one.
inline constexpr app::LocalisedTexts NoSuchRoom = {
    "ROOM DOESN'T EXIST",   "LA SALLE N'EXISTE PAS",  "LA STANZA NON ESISTE",  "LA SALA NO EXISTE",
    "RAUM EXISTIERT NICHT", "방이 존재하지 않습니다", "КОМНАТА НЕ СУЩЕСТВУЕТ", "الغرفة غير موجودة"};
// The public list has a longer sentence of its own for a full room, so a new wording here does not
// reach it.
inline constexpr app::LocalisedTexts RoomFull = {
    "Room full", "Salle pleine",     "Stanza piena",      "Sala llena",
    "Raum voll", "방이 꽉 찼습니다", "Комната заполнена", "الغرفة ممتلئة"};
// The public list keeps the same eight strings in RowInGame; a changed translation has to be made
// in both places for the screens to agree.
inline constexpr app::LocalisedTexts InGame = {"In Game",  "En jeu",  "In gioco", "En juego",
                                               "Im Spiel", "게임 중", "В игре",   "في اللعبة"};
inline constexpr app::LocalisedTexts Error = {"Error...", "Erreur...", "Errore...", "Error...",
                                              "Error...", "오류...",   "Ошибка...", "خطأ"};

// Holds views, not strings. The entries below point at literals, which live as long as the
// program; a view of temporary text would dangle.
struct Invitation {
    std::string_view code;
    std::string_view subject;
    // Ends just after the Android heading and its line break, so text appended next starts on a
    // line of its own.
    std::string_view body;
};

// In the order the share handler tests the language codes.
inline constexpr std::array<Invitation, 8> Invitations = {{
    {"en", "Become Stoneborn of Valskarn",
     "Grab your friends and become the stoneborn of Valskarn! \n\nDownload now from\n\nAndroid "
     "Playstore:\n "},
    {"ar", "تصبح مخاوف Valskarn",
     "أمسك بأصدقائك وكن مصدر قلق Valskarn! \n\nتحميل الآن من\n\nAndroid Playstore:\n"},
    {"fr", "Devenez Stoneborn of Valskarn",
     "Attrapez vos amis et devenez les inquiets d'Valskarn! \n\nTéléchargez maintenant à partir "
     "de\n\nAndroid Playstore:\n"},
    {"de", "Werden Sie Krieger von Valskarn",
     "Schnapp dir deine Freunde und werde der Krieger von Valskarn! \n\nJetzt herunterladen "
     "von\n\nAndroid Playstore:\n"},
    {"it", "Diventa Stoneborn of Valskarn",
     "Prendi i tuoi amici e diventa i stoneborn di Valskarn! \n\nScarica ora da\n\nAndroid "
     "Playstore:\n"},
    {"ko", "Valskarn의 걱정이 되십시오",
     "친구를 사귀고 Valskarn의 걱정이 되십시오! \n\n지금 다운로드\n\nAndroid Playstore:\n"},
    {"ru", "Станьте воинами Valskarnа",
     "Хватайте друзей и станьте воинами Valskarnа! \n\nСкачать сейчас с\n\nAndroid Playstore:\n"},
    {"es", "Conviértete en Stoneborn of Valskarn",
     "¡Coge a tus amigos y conviértete en los adoradores de Valskarn! \n\nDescargar ahora "
     "desde\n\nAndroid Playstore:\n"},
}};

// Opens with two line breaks and closes with one, so it can be placed between two pieces of text
// and still stand as a separate heading.
inline constexpr std::string_view AppleStoreLead = " \n\nApple Appstore:\n";

}  // namespace valskarn::screens::home_texts
