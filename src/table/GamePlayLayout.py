#!/usr/bin/env python3
"""Writes assets/scenes/GamePlay.json, the table screen's layout.

The 16 seats sit on an ellipse around the table, seat 1 at the bottom centre, going clockwise;
everything else is placed by hand below. Run it after changing the layout:
    python3 src/table/GamePlayLayout.py
"""
import json
import math
import os

GOLD = [236, 220, 180, 255]
WHITE = [255, 255, 255, 255]
SECONDARY = [196, 201, 214, 255]
CLEAR = [255, 255, 255, 0]
DIM = [8, 10, 16, 190]

TABLE_CENTRE = (640, 442)
SEAT_RING = (500, 190)  # half axes of the ellipse the seat centres lie on
SEAT = 72

# Inside the seat ring the table holds what is said and decided now: the turn hint across its
# upper half, the local player's decision (or the result) below it. At every table size the
# nearest marks are the upper side seats' names (to y 329) and the crowns of the seats beside
# seat 1 (from y 551), so the decisions rise from the table's centre and cover no seat.
HINT = [370, 332, 540, 62]
DECISION_TOP = 398


def el(name, kind, rect=None, **fields):
    node = {"name": name, "kind": kind}
    if rect is not None:
        node["rect"] = rect
    node.update(fields)
    return node


def text(name, rect, size=22, color=WHITE, **fields):
    return el(name, "text", rect, fontSize=size, textColor=color, **fields)


def button(name, rect, picture=None, **fields):
    if picture:
        fields["picture"] = picture
    return el(name, "button", rect, **fields)


def label_button(name, rect, label, size=22, **fields):
    return el(name, "button", rect, picture="buttonPanel", label=label, fontSize=size,
              textColor=WHITE, **fields)


def fading(flag, active=True):
    return {"flags": {flag: False}, "animations": {flag: "fadeIn"}, "active": active}


def seat(number):
    angle = math.pi / 2 + (number - 1) * 2 * math.pi / 16
    cx = TABLE_CENTRE[0] + SEAT_RING[0] * math.cos(angle)
    cy = TABLE_CENTRE[1] + SEAT_RING[1] * math.sin(angle)
    x, y = round(cx - SEAT / 2), round(cy - SEAT / 2)
    return button(
        f"player{number}", [x, y, SEAT, SEAT], "spriteQuestionDefault",
        children=[
            el("Speaking", "image", [-12, -12, SEAT + 24, SEAT + 24], picture="markerSpeaking",
               active=False),
            el("Selected", "image", [-7, -7, SEAT + 14, SEAT + 14], picture="markerTeam",
               active=False),
            el("Avatar", "image", [6, 6, SEAT - 12, SEAT - 12], tint=CLEAR),
            el("Crown", "image", [20, -30, 32, 28], picture="crown", active=False),
            el("MerlinSelected", "image", [-10, 44, 30, 30], picture="markerSeerNamed",
               active=False),
            el("OnlineStatus", "image", [54, 0, 18, 18], picture="statusOffline"),
            el("BotBadge", "image", [0, 0, 22, 22], picture="markerBot", active=False),
            # How the seat voted on the last team, revealed seat by seat after the vote.
            el("VoteMark", "image", [46, 44, 30, 30], picture="voteAccept", active=False),
            text("Name", [-34, SEAT + 2, SEAT + 68, 24], 18),
            label_button("Kick", [-4, -50, 80, 44], "Kick", 18, active=False),
        ])


def role_names():
    # Under each seat's name, shown with the roles at the end of a game. Kept apart from the
    # seats: while a game runs the hint and the decisions use the room they take at the end.
    names = []
    for number in range(1, 17):
        angle = math.pi / 2 + (number - 1) * 2 * math.pi / 16
        cx = TABLE_CENTRE[0] + SEAT_RING[0] * math.cos(angle)
        cy = TABLE_CENTRE[1] + SEAT_RING[1] * math.sin(angle)
        x, y = round(cx - SEAT / 2), round(cy - SEAT / 2)
        names.append(text(f"roleName{number}", [x - 34, y + SEAT + 26, SEAT + 68, 22], 16, GOLD,
                          text=""))
    return el("roleNames", "panel", [0, 0, 1280, 720], active=False, children=names)


# The moments and the role card take the table's centre, inside the seat ring, over the hint and
# the decision for the few seconds they last; a tap ends them.
MOMENT = [360, 354, 560, 190]


def moment_panel():
    x, y, w, h = MOMENT
    return el("MomentPanel", "button", MOMENT, **fading("IsMoment", active=False), children=[
        el("Background", "image", [0, 0, w, h], picture="panelStory"),
        text("Title", [24, 18, w - 48, 72], 40, GOLD, text="", flags={"Serif": True}),
        text("Line", [24, 96, w - 48, 76], 24, WHITE, text=""),
    ])


def role_card():
    x, y, w, h = MOMENT
    return el("RoleCard", "button", MOMENT, **fading("IsRoleCard", active=False), children=[
        el("Background", "image", [0, 0, w, h], picture="panelStory"),
        el("Picture", "image", [24, 16, 96, 96], picture="SpriteServent1"),
        text("Heading", [136, 10, 400, 26], 18, SECONDARY, text=""),
        text("Name", [136, 32, 400, 54], 36, GOLD, text=""),
        text("Side", [136, 82, 400, 28], 22, WHITE, text=""),
        text("Sees", [24, 114, w - 48, 54], 22, WHITE, text=""),
        text("Close", [24, 166, w - 48, 20], 16, SECONDARY, text=""),
    ])


def history_panel():
    row = el("historyRow", "image", [0, 0, 900, 136], picture="row", active=False, children=[
        text("Head", [16, 6, 540, 30], 22, GOLD, flags={"AlignStart": True}),
        text("Result", [564, 6, 320, 30], 22, WHITE),
        text("Team", [16, 38, 868, 30], 22, WHITE, flags={"AlignStart": True}),
        text("Votes", [16, 70, 868, 28], 20, SECONDARY, flags={"AlignStart": True}),
        text("Battle", [16, 100, 868, 30], 22, WHITE, flags={"AlignStart": True}),
    ])
    return el("historyPanel", "panel", [140, 60, 1000, 600], active=False,
              flags={"IsHistory": False}, animations={"IsHistory": "fadeIn"}, children=[
        el("Background", "image", [0, 0, 1000, 600], picture="panelHelp"),
        text("Title", [40, 18, 840, 50], 28, GOLD, text=""),
        text("RoleLine", [40, 68, 860, 36], 20, SECONDARY, text="", flags={"AlignStart": True}),
        el("historyScroll", "scroll", [40, 108, 920, 400], spacing=8, children=[
            el("historyRows", "panel", [0, 0, 900, 0], layout="column", spacing=8,
               children=[row])]),
        text("Empty", [60, 140, 880, 80], 22, WHITE, text=""),
        text("RolesLine", [40, 514, 692, 76], 18, WHITE, text="", flags={"AlignStart": True}),
        el("ShareStory", "button", [744, 524, 216, 56], picture="buttonPanel", active=False,
           children=[text("Text", [0, 0, 216, 56], 20, WHITE, text="")]),
        button("ButtonClose", [920, 16, 56, 56], "buttonClose"),
    ])


# The whole game on one page once it is over: a row per team put forward, a column per player
# with their role, each cell the player's vote, ringed when they went on the team and crowned
# when they picked it; the result at the row's end.
TIMELINE_COLUMN = 66
TIMELINE_LABEL = 200


def timeline_panel():
    def column_x(i):
        return TIMELINE_LABEL + i * TIMELINE_COLUMN

    result_x = column_x(10) + 6
    result_w = 1020 - result_x
    # A role's name may take two lines; the screen widens the columns of a smaller table.
    head = [el(f"col{i}", "panel", [column_x(i), 0, TIMELINE_COLUMN - 2, 72], children=[
        text("Name", [0, 0, TIMELINE_COLUMN - 2, 26], 16, WHITE),
        text("Role", [0, 26, TIMELINE_COLUMN - 2, 44], 16, GOLD),
    ]) for i in range(10)]
    cells = [el(f"cell{i}", "panel", [column_x(i), 0, TIMELINE_COLUMN - 2, 48], children=[
        el("Team", "image", [13, 4, 40, 40], picture="markerTeam", active=False),
        el("Vote", "image", [19, 10, 28, 28], picture="voteAccept", active=False),
        el("Crown", "image", [40, 0, 22, 18], picture="crown", active=False),
    ]) for i in range(10)]
    row = el("timelineRow", "image", [0, 0, 1020, 50], picture="row", active=False, children=[
        text("Label", [10, 0, TIMELINE_LABEL - 14, 50], 18, GOLD, flags={"AlignStart": True}),
        *cells,
        text("Result", [result_x, 2, result_w, 24], 16, WHITE),
        text("Battle", [result_x, 24, result_w, 24], 16, WHITE),
    ])
    return el("timelinePanel", "panel", [90, 24, 1100, 672], active=False,
              flags={"IsTimeline": False}, animations={"IsTimeline": "fadeIn"}, children=[
        el("Background", "image", [0, 0, 1100, 672], picture="panelHelp"),
        text("Title", [40, 12, 960, 44], 28, GOLD, text=""),
        text("Reason", [40, 56, 960, 32], 20, WHITE, text=""),
        el("timelineHead", "panel", [40, 92, 1020, 72], children=head),
        el("timelineScroll", "scroll", [40, 168, 1020, 420], spacing=4, children=[
            el("timelineRows", "panel", [0, 0, 1020, 0], layout="column", spacing=4,
               children=[row])]),
        text("Legend", [40, 600, 780, 56], 18, SECONDARY, text="", flags={"AlignStart": True}),
        el("ShareStory", "button", [844, 600, 216, 56], picture="buttonPanel", children=[
            text("Text", [0, 0, 216, 56], 20, WHITE, text="")]),
        button("ButtonClose", [1024, 12, 56, 56], "buttonClose"),
    ])


def round_board():
    cells = [el(f"Cell{i}", "image", [0, 0, 72, 72], picture=f"roundCanvas{i}")
             for i in range(1, 6)]
    x0, step = 428, 88
    rounds = [el(f"Round{i}", "panel", [x0 + (i - 1) * step + 44, 126, 34, 34],
                 children=[el("Fails", "image", [0, 0, 34, 34], picture="failCount0",
                              active=False)])
              for i in range(1, 6)]
    skips = [el(f"imageSkip{i}", "image", [0, 0, 26, 26], picture=f"spriteSkip{i}")
             for i in range(1, 6)]
    return el("RoundBoard", "panel", [0, 0, 1280, 720], **fading("IsRoundFade"), children=[
        el("BoardPanel", "image", [244, 80, 792, 124], picture="boardPanel"),
        el("roundCanvas", "panel", [x0, 86, 424, 72], layout="row", spacing=16,
           children=cells),
        *rounds,
        el("GoodSide", "image", [262, 92, 32, 32], picture="sideGood"),
        text("GoodCount", [298, 92, 40, 32], 22, GOLD, text="0"),
        el("EvilSide", "image", [262, 128, 32, 32], picture="sideEvil"),
        text("EvilCount", [298, 128, 40, 32], 22, GOLD, text="0"),
        text("minFails", [868, 88, 150, 40], 16, SECONDARY, label="FailsNeeded", children=[
            text("Number", [0, 38, 150, 34], 28, GOLD, text="1")]),
        el("skipTrack", "panel", [559, 168, 162, 26], layout="row", spacing=8, children=skips),
        text("SkipLabel", [360, 168, 190, 26], 16, SECONDARY, label="Rejections"),
    ])


def vote_panel(name, flag, title_label, yes_label, no_label, yes_picture, no_picture):
    # The two choices 168 px apart, so that a quick tap cannot take the wrong one.
    return el(name, "panel", [340, DECISION_TOP, 600, 140], **fading(flag), children=[
        el("Background", "image", [0, 0, 600, 140], picture="panelWide"),
        text("Title", [24, 8, 552, 36], 22, GOLD, label=title_label),
        button("accept", [32, 50, 184, 76], yes_picture, label=yes_label, fontSize=22,
               textColor=WHITE),
        button("reject", [384, 50, 184, 76], no_picture, label=no_label, fontSize=22,
               textColor=WHITE),
    ])


def popup(name, flag, children, rect=(390, 200, 500, 320)):
    x, y, w, h = rect
    return el(name, "panel", [x, y, w, h], **fading(flag, active=False), children=[
        el("Background", "image", [0, 0, w, h], picture="panelPopup"), *children])


def loader(name, rect):
    return el(name, "panel", rect, active=False, children=[
        text("LoadingText", [0, 0, rect[2], rect[3]], 28, GOLD, text=".")])


# One card per row of the roster in src/model/Roles.cpp: card, picture, label and side as the row
# names them (the table tests hold the two together).
ROLE_CARDS = [("ObjMerlin", "SpriteMerlin", "Merlin", "Good"),
              ("ObjPercival", "SpritePercival", "Percival", "Good"),
              ("ObjServent1", "SpriteServent1", "Servent1", "Good"),
              ("ObjServent2", "SpriteServent2", "Servent2", "Good"),
              ("ObjServent3", "SpriteServent3", "Servent3", "Good"),
              ("ObjServent4", "SpriteServent4", "Servent4", "Good"),
              ("ObjMorgana", "SpriteMorgana", "Morgana", "Evil"),
              ("ObjMordred", "SpriteMordred", "Mordred", "Evil"),
              ("ObjOberon", "SpriteOberon", "Oberon", "Evil"),
              ("ObjAssassin", "SpriteAssassin", "Assassin", "Evil")]


def help_panel():
    cards = []
    for i, (name, picture, label, side) in enumerate(ROLE_CARDS):
        col, row = i % 5, i // 5
        cards.append(el(name, "panel", [40 + col * 184, 90 + row * 200, 168, 188], children=[
            el("Picture", "image", [44, 0, 80, 80], picture=picture),
            text("Name", [0, 84, 168, 30], 20, GOLD, label="Role" + label),
            text("Side", [0, 114, 168, 70], 16, SECONDARY, label="Side" + side),
        ]))
    return el("characterReveal", "panel", [140, 60, 1000, 600], active=False,
              flags={"IsReveal": False}, animations={"IsReveal": "fadeIn"}, children=[
        el("Background", "image", [0, 0, 1000, 600], picture="panelHelp"),
        el("Page01", "panel", [0, 0, 1000, 520], flags={"IsFade": False},
           animations={"IsFade": "fadeOut"}, children=[
            text("Title", [40, 24, 920, 50], 28, GOLD, label="RolesTitle"), *cards]),
        el("Page02", "panel", [0, 0, 1000, 520], active=False, flags={"IsFadeP2": False},
           animations={"IsFadeP2": "fadeIn"}, children=[
            text("Title", [40, 24, 920, 50], 28, GOLD, label="RevealTitle"),
            text("Body", [60, 90, 880, 420], 22, WHITE, label="RevealBody"),
        ]),
        button("ButtonLeft", [360, 528, 56, 56], "arrowLeft"),
        text("pageDots", [430, 528, 140, 56], 22, GOLD, text="●○"),
        button("ButtonRight", [584, 528, 56, 56], "arrowRight"),
        button("ButtonClose", [920, 16, 56, 56], "buttonClose"),
    ])


def with_reason(banner):
    """A result banner as the story shows it: below the role names of the upper seats, saying
    why the game ended in place of the side's line when the story knows."""
    banner["rect"] = [360, 354, 560, 152]
    for child in banner["children"]:
        if child["name"] == "Background":
            child["rect"] = [0, 0, 560, 152]
            child["picture"] = "panelStory"
        elif child["name"] == "Title":
            child["rect"] = [20, 6, 520, 72]
        elif child["name"] == "Subtitle":
            child["rect"] = [20, 80, 520, 40]
    banner["children"].append(text("Reason", [20, 78, 520, 66], 22, WHITE, text="",
                                   active=False))
    return banner


def scene():
    seats = [seat(n) for n in range(1, 17)]
    centre = [
        el("tableOptions", "panel", [400, 320, 480, 272], children=[
            text("RoomIdText", [0, 0, 480, 36], 22, GOLD),
            el("Divider", "image", [140, 40, 200, 12], picture="divider"),
            text("Text", [0, 54, 480, 50], 18, WHITE),
            el("StartButton", "button", [130, 106, 220, 60], picture="buttonPanel", children=[
                text("readyText", [0, 0, 220, 60], 22, WHITE)]),
            # The owner's practice bots, under the start button: table size, then fill.
            el("practiceBots", "panel", [82, 174, 316, 60], active=False, children=[
                el("botTableSize", "dropdown", [0, 8, 84, 44], fontSize=18, textColor=WHITE,
                   options=["5", "6", "7", "8", "9", "10"]),
                label_button("fillBotsButton", [96, 0, 210, 60], "FillWithBots", 18),
            ]),
            el("roomIdOnTable", "panel", [130, 236, 220, 36], children=[
                text("Text", [0, 0, 220, 36], 16, SECONDARY, label="TableTitle"),
                loader("LoaderStart", [0, 0, 220, 36]),
            ]),
        ]),
    ]
    table = el("TableMovement", "panel", [0, 0, 1280, 720],
               flags={"IsQuestion": False}, animations={"IsQuestion": "pulse"}, children=[
        el("Table", "image", [280, 312, 720, 260], picture="table"),
        *centre, *seats])

    top_band = [
        button("buttonExit", [24, 12, 48, 48], "buttonExit"),
        el("objectTableButton", "panel", [88, 12, 48, 48], active=False, children=[
            button("buttonRestart", [0, 0, 48, 48], "buttonRestart")]),
        text("roomId", [470, 12, 280, 48], 22, GOLD),
        button("shareButton", [760, 14, 44, 44], "buttonShare"),
        # The game's story so far, at any time.
        button("historyButton", [148, 12, 48, 48], "buttonHistory"),
        # Right group, in reading order: help, music, chat, speaker, microphone; 12 px apart.
        button("helpButton", [920, 12, 48, 48], "buttonHelp"),
        button("musicButton", [980, 12, 48, 48], "buttonRound", children=[
            el("musicOnImage", "image", [6, 6, 36, 36], picture="musicOn"),
            el("musicOffImage", "image", [6, 6, 36, 36], picture="musicOff", active=False),
        ]),
        {"include": "ChatButton", "rect": [1040, 4, 96, 64]},
        button("buttonchatSound", [1148, 12, 48, 48], "voice-speaker-off"),
        button("buttonchatMic", [1208, 12, 48, 48], "voice-mic-on"),
        # Under the two voice controls, right of the round board.
        text("voiceStatus", [1064, 64, 192, 24], 16, SECONDARY, text=""),
        el("audioSource", "audio", None, clip="tableMusic"),
    ]

    in_game = el("startedObjects", "panel", [0, 0, 1280, 720], active=False, children=[
        # Whose turn it is and what to do, on the table's centre.
        text("turnText", HINT, 24, GOLD),
        el("SelectTeam", "panel", [370, DECISION_TOP + 8, 540, 96], **fading("IsQuestion"),
           children=[
            el("Background", "image", [0, 0, 540, 96], picture="panelWide"),
            text("Title", [20, 0, 200, 96], 20, GOLD, label="ConfirmTeam"),
            button("buttonCross", [230, 20, 56, 56], "buttonCross"),
            button("buttonTick", [460, 20, 56, 56], "buttonTick"),
        ]),
        vote_panel("VoteForTeam", "IsTeamOkay", "TeamVoteTitle", "Accept", "Reject",
                   "buttonAccept", "buttonReject"),
        vote_panel("PassFailVote", "IsPassFail", "QuestVoteTitle", "Pass", "Fail",
                   "buttonPass", "buttonFail"),
        vote_panel("MerlinSelectConfirm", "IsMerlinConfirm", "MerlinTitle", "Confirm", "Cancel",
                   "buttonAccept", "buttonReject"),
    ])

    # The result and the play-again button keep within the table too: the roles revealed on
    # the seats are the point of the moment.
    def result(name, flag, label, color):
        return el(name, "panel", [360, 332, 560, 136], **fading(flag, active=False), children=[
            el("Background", "image", [0, 0, 560, 136], picture="panelBanner"),
            text("Title", [20, 6, 520, 80], 56, color, label=label, flags={"Serif": True}),
            text("Subtitle", [20, 88, 520, 40], 22, WHITE, label=label + "Line"),
        ])

    results = [result("GoodWon", "IsGoodWon", "GoodWon", [94, 160, 220, 255]),
               # The reds lightened for the banner's panel: 4.5 : 1 at least, as every text.
               result("GoodLost", "IsGoodLost", "GoodLost", [255, 112, 112, 255]),
               result("BadWon", "IsBadWon", "BadWon", [255, 112, 112, 255]),
               result("BadLost", "IsBadLost", "BadLost", [94, 160, 220, 255])]

    play_again = [
        label_button("playAgainButton", [530, 512, 220, 48], "PlayAgain", 22, active=False),
        loader("playAgainLoader", [530, 512, 220, 48]),
        # The whole game's story, once it is over.
        el("storyButton", "button", [360, 510, 160, 40], picture="buttonPanel", active=False,
           children=[text("Text", [0, 0, 160, 40], 20, WHITE, text="")]),
    ]

    dimmer = el("opacityRectangle", "button", [0, 0, 1280, 720], tint=DIM, active=False,
                flags={"IsOpacityRectFade": False},
                animations={"IsOpacityRectFade": "fadeIn"})
    overlay = el("overlayRectangle", "button", [0, 0, 1280, 720], tint=DIM, active=False)
    exit_popup = popup("exitRestartPopUp", "IsRestartFade", [
        text("alertMessage", [30, 30, 440, 130], 28, GOLD),
        label_button("ButtonYes", [40, 200, 160, 80], "Yes", 22),
        label_button("ButtonNo", [300, 200, 160, 80], "No", 22),
        loader("LoaderRestart", [150, 160, 200, 36]),
    ])
    error_popup = popup("connectionError", "IsConnectionError", [
        text("Topic", [30, 24, 440, 60], 28, [255, 150, 150, 255]),
        text("Message", [30, 90, 440, 110], 22, WHITE),
        label_button("ButtonYes", [170, 220, 160, 72], "Reload", 22),
    ])
    owner_dimmer = el("opacityRectangleRoomOwnerError", "button", [0, 0, 1280, 720], tint=DIM,
                      active=False)
    owner_popup = popup("roomOwnerOffline", "IsRoomOwnerOffline", [
        text("Topic", [30, 24, 440, 60], 28, GOLD, label="OwnerOfflineTitle"),
        text("Message", [30, 90, 440, 110], 22, WHITE, label="OwnerOfflineMessage"),
        label_button("Button", [150, 220, 200, 72], "Leave", 22),
    ])

    # A right-to-left reader gets the band mirrored by the screen itself (it knows the language
    # as it opens); the renderer's own mirroring is kept off everything but the chat panel, which
    # reads right to left as it does on the other screens.
    placed = [el("Background", "image", [0, 0, 1280, 720], picture="tableBackground"),
              table, round_board(), in_game, role_names(),
              *[with_reason(banner) for banner in results], *play_again,
              moment_panel(), role_card(), *top_band]
    history_dimmer = el("historyDimmer", "button", [0, 0, 1280, 720], tint=DIM, active=False)
    above = [overlay, help_panel(), history_dimmer, history_panel(), timeline_panel(), dimmer,
             exit_popup,
             error_popup, owner_dimmer, owner_popup]
    for node in placed + above:
        node.setdefault("flags", {})["KeepPlace"] = True
    root = el("Canvas", "panel", [0, 0, 1280, 720], children=[
        *placed,
        # The chat slides in over the table, below the band; popups still come above it.
        {"include": "ChatPanel"},
        *above,
    ])
    return {"name": "GamePlay", "root": root}


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    target = os.path.join(here, "..", "..", "assets", "scenes", "GamePlay.json")
    with open(target, "w", encoding="utf-8") as out:
        json.dump(scene(), out, ensure_ascii=False, indent=1)
        out.write("\n")


if __name__ == "__main__":
    main()
