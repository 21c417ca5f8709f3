#!/usr/bin/env python3
"""Writes the table screen's pictures (SVG) into assets/pictures.

Flat shapes, thin gold lines on the night-blue panel colour. Run after changing a drawing:
    python3 src/table/GamePlayPictures.py
"""
import os

GOLD = "#ecdcb4"
PANEL = "#222939"
GROUND_TOP = "#1d2230"
GROUND_BOTTOM = "#11151e"
GOOD = "#5ea0dc"
EVIL = "#f61d1d"
PASS = "#78c478"
FAIL = "#d64040"
WHITE = "#ffffff"
SECONDARY = "#c4c9d6"

PICTURES = {}


def svg(name, body, w=100, h=100):
    PICTURES[name] = (f'<svg xmlns="http://www.w3.org/2000/svg" width="{w}" height="{h}" '
                      f'viewBox="0 0 {w} {h}">\n{body}\n</svg>\n')


def medallion(symbol, ring=GOLD):
    return (f'<circle cx="50" cy="50" r="46" fill="{PANEL}" stroke="{ring}" stroke-width="3"/>\n'
            f'<circle cx="50" cy="50" r="40" fill="none" stroke="{ring}" stroke-width="1" '
            f'stroke-opacity="0.5"/>\n{symbol}')


LINE = f'fill="none" stroke="{GOLD}" stroke-width="4" stroke-linecap="round" stroke-linejoin="round"'
FILL = f'fill="{GOLD}"'

EYE = (f'<path d="M20 50 Q50 24 80 50 Q50 76 20 50 Z" {LINE}/>'
       f'<circle cx="50" cy="50" r="9" {FILL}/>')
SHIELD = (f'<path d="M50 22 L74 30 L72 54 Q66 70 50 78 Q34 70 28 54 L26 30 Z" {LINE}/>'
          f'<path d="M50 30 L50 70 M36 44 L64 44" {LINE}/>')
AXE = (f'<path d="M40 24 L62 76" {LINE}/>'
       f'<path d="M44 30 Q62 18 72 34 Q64 44 50 42 Z" {FILL}/>')
SPEAR = (f'<path d="M30 76 L66 30" {LINE}/>'
         f'<path d="M62 22 L76 20 L74 34 L66 38 L58 30 Z" {FILL}/>')
BOW = (f'<path d="M36 22 Q76 50 36 78" {LINE}/>'
       f'<path d="M36 22 L36 78 M28 50 L72 50 M66 44 L72 50 L66 56" {LINE}/>')
HAMMER = (f'<path d="M50 40 L50 78" {LINE}/>'
          f'<rect x="30" y="24" width="40" height="18" rx="3" {FILL}/>')
CRESCENT = f'<path d="M48.69 22.03 A28 28 0 1 0 75.31 61.97 A24 24 0 0 1 48.69 22.03 Z" {FILL}/>'
SERPENT = (f'<path d="M30 74 Q20 60 36 56 Q56 52 50 40 Q44 28 60 26 Q70 25 72 32" {LINE}/>'
           f'<circle cx="70" cy="30" r="5" {FILL}/><path d="M74 32 L80 34" {LINE}/>')
MASK = (f'<path d="M24 36 Q50 28 76 36 Q76 62 50 72 Q24 62 24 36 Z" {LINE}/>'
        f'<path d="M34 46 Q40 42 46 46 M54 46 Q60 42 66 46" {LINE}/>')
DAGGER = (f'<path d="M50 20 L56 58 L44 58 Z" {FILL}/>'
          f'<path d="M38 60 L62 60 M50 60 L50 78" {LINE}/>')

ROLES = {
    "SpriteMerlin": EYE, "SpritePercival": SHIELD, "SpriteServent1": AXE,
    "SpriteServent2": SPEAR, "SpriteServent3": BOW, "SpriteServent4": HAMMER,
    "SpriteMorgana": CRESCENT, "SpriteMordred": SERPENT, "SpriteOberon": MASK,
    "SpriteAssassin": DAGGER,
}


def draw_roles():
    for name, symbol in ROLES.items():
        svg(name, medallion(symbol))
    # The eye and the crescent halved: Percival cannot tell which of the two is which. Drawn as
    # halves (no clipping: the pictures keep to what every SVG renderer draws).
    combined = (
        f'<path d="M50 37 Q35 37 20 50 Q35 63 50 63" {LINE}/>'
        f'<path d="M50 41 A9 9 0 0 0 50 59 Z" {FILL}/>'
        f'<path d="M54 24 A26 26 0 0 1 54 76 A30 30 0 0 0 54 24 Z" {FILL}/>'
        f'<path d="M50 18 L50 82" stroke="{GOLD}" stroke-width="2" stroke-dasharray="4 4"/>')
    svg("SpriteMorganaMerlin", medallion(combined))


def rune_question(color):
    return (f'<path d="M36 36 L50 26 L64 36 L50 52 L50 62" fill="none" stroke="{color}" '
            f'stroke-width="6" stroke-linecap="round" stroke-linejoin="round"/>'
            f'<path d="M44 74 L50 68 L56 74 L50 80 Z" fill="{color}"/>')


def draw_seats():
    svg("spriteQuestionDefault", medallion(rune_question(GOLD)))
    svg("spriteQuestionRed",
        f'<circle cx="50" cy="50" r="45" fill="#3a1a20" stroke="{EVIL}" stroke-width="5"/>'
        f'<circle cx="50" cy="50" r="38" fill="none" stroke="{EVIL}" stroke-width="1.5" '
        f'stroke-opacity="0.7"/>' + rune_question(EVIL))
    svg("markerTeam", f'<circle cx="50" cy="50" r="46" fill="none" stroke="{GOLD}" '
                      f'stroke-width="5"/><circle cx="50" cy="50" r="40" fill="none" '
                      f'stroke="{GOLD}" stroke-width="1.5" stroke-dasharray="6 4"/>')
    # Whoever speaks: a soft white glow just outside the team ring, neutral to both sides.
    svg("markerSpeaking",
        '<defs><radialGradient id="glow" cx="50" cy="50" r="50" gradientUnits="userSpaceOnUse">'
        f'<stop offset="0.72" stop-color="{WHITE}" stop-opacity="0"/>'
        f'<stop offset="0.87" stop-color="{WHITE}" stop-opacity="0.95"/>'
        f'<stop offset="1" stop-color="{WHITE}" stop-opacity="0"/></radialGradient></defs>'
        '<circle cx="50" cy="50" r="50" fill="url(#glow)"/>'
        f'<circle cx="50" cy="50" r="44" fill="none" stroke="{WHITE}" stroke-width="4.5"/>')
    svg("crown", f'<path d="M8 80 L14 30 L34 54 L50 14 L66 54 L86 30 L92 80 Z" fill="{GOLD}" '
                 f'stroke="#8a7a50" stroke-width="3" stroke-linejoin="round"/>'
                 f'<rect x="8" y="80" width="84" height="10" fill="{GOLD}"/>', 100, 90)
    svg("markerSeerNamed", f'<circle cx="50" cy="50" r="46" fill="{PANEL}" stroke="{EVIL}" '
                           f'stroke-width="6"/><path d="M16 50 Q50 18 84 50 Q50 82 16 50 Z" '
                           f'fill="none" stroke="{EVIL}" stroke-width="7"/>'
                           f'<circle cx="50" cy="50" r="11" fill="{EVIL}"/>')
    # A practice bot: a gear, in the secondary grey so that it never reads as a side.
    teeth = "".join(
        f'<rect x="44" y="6" width="12" height="18" rx="2" fill="{SECONDARY}" '
        f'transform="rotate({a} 50 50)"/>' for a in range(0, 360, 45))
    svg("markerBot", f'<circle cx="50" cy="50" r="48" fill="{PANEL}"/>{teeth}'
                     f'<circle cx="50" cy="50" r="28" fill="{SECONDARY}"/>'
                     f'<circle cx="50" cy="50" r="11" fill="{PANEL}"/>')
    svg("statusOnline", f'<circle cx="50" cy="50" r="40" fill="{PASS}" stroke="{PANEL}" '
                        f'stroke-width="12"/>')
    svg("statusOffline", f'<circle cx="50" cy="50" r="40" fill="#5a6072" stroke="{PANEL}" '
                         f'stroke-width="12"/>')


DIGIT = {2: "M34 34 Q50 18 64 32 Q70 44 34 70 L68 70",
         3: "M34 28 L64 28 L48 46 Q70 46 66 62 Q58 76 34 68",
         4: "M58 72 L58 26 L30 58 L70 58",
         5: "M66 28 L38 28 L34 48 Q64 40 66 58 Q62 76 34 70"}


def digit(n, color=GOLD):
    if n == 1:
        return (f'<path d="M40 36 L52 26 L52 72" fill="none" stroke="{color}" stroke-width="8" '
                f'stroke-linecap="round" stroke-linejoin="round"/>')
    if n == 0:
        return (f'<ellipse cx="50" cy="50" rx="16" ry="22" fill="none" stroke="{color}" '
                f'stroke-width="8"/>')
    return (f'<path d="{DIGIT[n]}" fill="none" stroke="{color}" stroke-width="8" '
            f'stroke-linecap="round" stroke-linejoin="round"/>')


def draw_board():
    cell = (f'<rect x="4" y="4" width="92" height="92" rx="18" fill="{PANEL}" stroke="{GOLD}" '
            f'stroke-width="3"/>')
    for size in range(1, 6):
        svg(f"roundCanvas{size}", cell + digit(size))
    svg("spriteRoundPass", f'<rect x="4" y="4" width="92" height="92" rx="18" fill="{PASS}" '
                           f'stroke="{GOLD}" stroke-width="3"/><path d="M26 52 L44 68 L76 32" '
                           f'fill="none" stroke="{PANEL}" stroke-width="10" '
                           f'stroke-linecap="round" stroke-linejoin="round"/>')
    svg("spriteRoundFail", f'<rect x="4" y="4" width="92" height="92" rx="18" fill="{FAIL}" '
                           f'stroke="{GOLD}" stroke-width="3"/><path d="M30 30 L70 70 M70 30 '
                           f'L30 70" fill="none" stroke="{PANEL}" stroke-width="10" '
                           f'stroke-linecap="round"/>')
    for count in range(0, 5):
        color = PASS if count == 0 else FAIL
        svg(f"failCount{count}", f'<circle cx="50" cy="50" r="44" fill="{PANEL}" '
                                 f'stroke="{color}" stroke-width="8"/>' + digit(count, WHITE))
    for slot in range(1, 6):
        svg(f"spriteSkip{slot}", f'<circle cx="50" cy="50" r="40" fill="{PANEL}" '
                                 f'stroke="{GOLD}" stroke-width="6" stroke-opacity="0.8"/>')
    # The current team attempt: a gold token in its slot.
    svg("spriteSkipBag", f'<circle cx="50" cy="50" r="42" fill="{GOLD}" stroke="{GOLD}" '
                         f'stroke-width="4"/><circle cx="50" cy="50" r="16" fill="{PANEL}"/>')
    svg("boardPanel", f'<rect x="2" y="2" width="788" height="120" rx="24" fill="{PANEL}" '
                      f'fill-opacity="0.92" stroke="{GOLD}" stroke-width="3"/>', 792, 124)
    svg("sideGood", f'<circle cx="50" cy="50" r="40" fill="{GOOD}"/>'
                    f'<path d="M50 24 L70 32 L68 54 Q62 68 50 74 Q38 68 32 54 L30 32 Z" '
                    f'fill="{PANEL}"/>')
    svg("sideEvil", f'<circle cx="50" cy="50" r="40" fill="{EVIL}"/>'
                    f'<path d="M50 22 L56 60 L44 60 Z M38 62 L62 62 L62 66 L38 66 Z M47 66 '
                    f'L53 66 L53 78 L47 78 Z" fill="{PANEL}"/>')


def panel(name, w, h, opacity="0.96"):
    svg(name, f'<rect x="2" y="2" width="{w - 4}" height="{h - 4}" rx="24" fill="{PANEL}" '
              f'fill-opacity="{opacity}" stroke="{GOLD}" stroke-width="3"/>', w, h)


def draw_panels():
    panel("panelWide", 600, 176)
    panel("panelPopup", 500, 320)
    panel("panelHelp", 1000, 600, "0.98")
    svg("panelBanner", f'<rect x="2" y="2" width="596" height="146" rx="24" fill="{PANEL}" '
                       f'fill-opacity="0.96" stroke="{GOLD}" stroke-width="3"/>'
                       f'<path d="M40 104 L560 104" stroke="{GOLD}" stroke-width="1.5" '
                       f'stroke-opacity="0.6"/>', 600, 150)
    svg("buttonPanel", f'<rect x="2" y="2" width="216" height="56" rx="28" fill="#2e3850" '
                       f'stroke="{GOLD}" stroke-width="3"/>', 220, 60)
    svg("divider", f'<path d="M0 6 L84 6 M116 6 L200 6" stroke="{GOLD}" stroke-width="2"/>'
                   f'<path d="M100 0 L106 6 L100 12 L94 6 Z" fill="{GOLD}"/>', 200, 12)
    svg("tableBackground",
        f'<defs><linearGradient id="g" x1="0" y1="0" x2="0" y2="1">'
        f'<stop offset="0" stop-color="{GROUND_TOP}"/><stop offset="1" '
        f'stop-color="{GROUND_BOTTOM}"/></linearGradient>'
        f'<radialGradient id="light" cx="0.5" cy="0.6" r="0.5">'
        f'<stop offset="0" stop-color="#3a3424" stop-opacity="0.55"/>'
        f'<stop offset="1" stop-color="#3a3424" stop-opacity="0"/></radialGradient></defs>'
        f'<rect width="1280" height="720" fill="url(#g)"/>'
        f'<rect width="1280" height="720" fill="url(#light)"/>', 1280, 720)
    svg("table",
        f'<defs><radialGradient id="wood" cx="0.5" cy="0.45" r="0.6">'
        f'<stop offset="0" stop-color="#5a4330"/><stop offset="1" stop-color="#2c2119"/>'
        f'</radialGradient></defs>'
        f'<ellipse cx="360" cy="130" rx="352" ry="122" fill="url(#wood)" stroke="{GOLD}" '
        f'stroke-width="3"/>'
        f'<ellipse cx="360" cy="130" rx="320" ry="100" fill="none" stroke="{GOLD}" '
        f'stroke-width="1" stroke-opacity="0.35"/>', 720, 260)


def round_button(name, symbol, fill="#2e3850"):
    svg(name, f'<circle cx="50" cy="50" r="46" fill="{fill}" stroke="{GOLD}" '
              f'stroke-width="3"/>{symbol}')


def draw_buttons():
    line = LINE.replace('stroke-width="4"', 'stroke-width="7"')
    round_button("buttonExit", f'<path d="M58 30 L36 50 L58 70" {line}/>'
                               f'<path d="M38 50 L72 50" {line}/>')
    round_button("buttonRestart", f'<path d="M68 40 A22 22 0 1 0 70 58" {line}/>'
                                  f'<path d="M70 26 L70 42 L54 42" {line}/>')
    round_button("buttonShare", f'<circle cx="34" cy="50" r="7" {FILL}/>'
                                f'<circle cx="66" cy="32" r="7" {FILL}/>'
                                f'<circle cx="66" cy="68" r="7" {FILL}/>'
                                f'<path d="M34 50 L66 32 M34 50 L66 68" {LINE}/>')
    round_button("buttonHelp", f'<path d="M38 38 Q40 24 52 26 Q64 28 62 40 Q60 48 50 52 '
                               f'L50 60" {line}/><circle cx="50" cy="72" r="5" {FILL}/>')
    round_button("buttonRound", "")
    svg("musicOn", f'<path d="M40 70 L40 30 L70 24 L70 62" {LINE}/>'
                   f'<ellipse cx="34" cy="70" rx="8" ry="6" {FILL}/>'
                   f'<ellipse cx="64" cy="62" rx="8" ry="6" {FILL}/>')
    svg("musicOff", f'<path d="M40 70 L40 30 L70 24 L70 62" {LINE} stroke-opacity="0.55"/>'
                    f'<ellipse cx="34" cy="70" rx="8" ry="6" {FILL} fill-opacity="0.55"/>'
                    f'<ellipse cx="64" cy="62" rx="8" ry="6" {FILL} fill-opacity="0.55"/>'
                    f'<path d="M22 22 L80 80" stroke="{FAIL}" stroke-width="7" '
                    f'stroke-linecap="round"/>')
    svg("arrowLeft", f'<circle cx="50" cy="50" r="46" fill="#2e3850" stroke="{GOLD}" '
                     f'stroke-width="3"/><path d="M58 30 L38 50 L58 70" {line}/>')
    svg("arrowRight", f'<circle cx="50" cy="50" r="46" fill="#2e3850" stroke="{GOLD}" '
                      f'stroke-width="3"/><path d="M42 30 L62 50 L42 70" {line}/>')
    round_button("buttonClose", f'<path d="M34 34 L66 66 M66 34 L34 66" {line}/>')
    round_button("buttonCross", f'<path d="M34 34 L66 66 M66 34 L34 66" {line}/>', "#5a2a2a")
    round_button("buttonTick", f'<path d="M30 52 L44 66 L72 34" {line}/>', "#2a5a36")
    wide = 'width="196" height="84" rx="24"'
    svg("buttonAccept", f'<rect x="2" y="2" {wide} fill="#2a5a36" stroke="{GOLD}" '
                        f'stroke-width="3"/>', 200, 88)
    svg("buttonReject", f'<rect x="2" y="2" {wide} fill="#5a2a2a" stroke="{GOLD}" '
                        f'stroke-width="3"/>', 200, 88)
    svg("buttonPass", f'<rect x="2" y="2" {wide} fill="#2a5a36" stroke="{PASS}" '
                      f'stroke-width="3"/>', 200, 88)
    svg("buttonFail", f'<rect x="2" y="2" {wide} fill="#5a2a2a" stroke="{FAIL}" '
                      f'stroke-width="3"/>', 200, 88)


def draw_voice():
    # The speaker and the microphone on the round button; "off" dims the symbol and strikes it
    # through in the fail red, as the music control does.
    line = LINE.replace('stroke-width="4"', 'stroke-width="5"')
    speaker = f'<path d="M26 42 L36 42 L50 30 L50 70 L36 58 L26 58 Z" {FILL}'
    waves = (f'<path d="M58 40 Q64 50 58 60 M64 32 Q76 50 64 68" {line}/>')
    mic = (f'<rect x="41" y="24" width="18" height="32" rx="9" {FILL}{{dim}}/>'
           f'<path d="M32 48 Q32 66 50 66 Q68 66 68 48 M50 66 L50 76 M40 76 L60 76" '
           f'{line}{{dim_line}}/>')
    strike = (f'<path d="M26 26 L74 74" stroke="{FAIL}" stroke-width="7" '
              f'stroke-linecap="round"/>')
    round_button("voice-speaker-on", f'{speaker}/>{waves}')
    round_button("voice-speaker-off", f'{speaker} fill-opacity="0.55"/>{strike}')
    round_button("voice-mic-on", mic.format(dim="", dim_line=""))
    round_button("voice-mic-off", mic.format(dim=' fill-opacity="0.55"',
                                             dim_line=' stroke-opacity="0.55"') + strike)


def main():
    draw_roles()
    draw_seats()
    draw_board()
    draw_panels()
    draw_buttons()
    draw_voice()
    here = os.path.dirname(os.path.abspath(__file__))
    target = os.path.join(here, "..", "..", "assets", "pictures")
    for name, text in PICTURES.items():
        with open(os.path.join(target, name + ".svg"), "w", encoding="utf-8") as out:
            out.write(text)


if __name__ == "__main__":
    main()
