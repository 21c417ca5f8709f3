#!/usr/bin/env python3
"""scripts/check-layering on small planted trees, and on a copy of this repository."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SCRIPT = os.path.join(ROOT, "scripts", "check-layering")

# A tree whose includes all follow the layering: down a layer, across one layer without a cycle,
# the benchmarks' own support/ folder, and a header that is not ours.
CLEAN = {
    "src/core/Task.hpp": [],
    "src/model/Room.hpp": ["core/Task.hpp"],
    "src/protocol/Messages.hpp": ["model/Room.hpp"],
    "src/platform/DocumentStore.hpp": ["protocol/Messages.hpp"],
    "src/platform/client/ws/Socket.hpp": ["platform/DocumentStore.hpp"],
    "src/server/Backend.hpp": ["protocol/Messages.hpp", "model/Room.hpp"],
    "src/server/voice/Relay.cpp": ["server/Backend.hpp", "etcd/generated/rpc.pb.h"],
    "src/platform/inprocess/InProcess.hpp": ["server/Backend.hpp", "platform/client/ws/Socket.hpp"],
    "src/rooms/Rooms.hpp": ["platform/DocumentStore.hpp"],
    "src/game/Game.hpp": ["rooms/Rooms.hpp"],
    "src/table/Table.cpp": ["game/Game.hpp"],
    "src/frontend/main.cpp": ["platform/inprocess/InProcess.hpp", "table/Table.cpp"],
    "src/tools/bot/BotRun.cpp": ["server/Backend.hpp", "tools/launch/Child.hpp"],
    "src/tools/launch/Child.hpp": ["core/Task.hpp"],
    "bench/support/Client.hpp": ["protocol/Messages.hpp"],
    "bench/etcd/EtcdBench.cpp": ["support/Client.hpp", "server/Backend.hpp"],
}


def write_tree(root, files):
    for path, includes in files.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w") as f:
            f.write("#pragma once\n")
            f.writelines(f'#include "{include}"\n' for include in includes)


def run(root):
    result = subprocess.run([sys.executable, SCRIPT, "--root", root], capture_output=True,
                            text=True)
    return result.returncode, result.stdout.splitlines()


class PlantedTrees(unittest.TestCase):
    def check(self, planted):
        with tempfile.TemporaryDirectory() as root:
            write_tree(root, {**CLEAN, **planted})
            return run(root)

    def test_a_tree_that_follows_the_layering_passes(self):
        self.assertEqual(self.check({}), (0, ["check-layering: every include follows the layering"]))

    def test_each_breach_fails_naming_file_and_line(self):
        cases = [
            ({"src/model/Rules.cpp": ["core/Task.hpp", "game/Game.hpp"]},
             ['src/model/Rules.cpp:3: includes "game/Game.hpp": runs upward, from model (model) '
              "to services (game)"]),
            ({"src/server/Chat.cpp": ["rooms/Rooms.hpp"]},
             ['src/server/Chat.cpp:2: includes "rooms/Rooms.hpp": the server includes a client '
              "folder (rooms)"]),
            ({"src/server/Auth.cpp": ["platform/DocumentStore.hpp"]},
             ['src/server/Auth.cpp:2: includes "platform/DocumentStore.hpp": the server includes '
              "a client folder (platform)"]),
            ({"src/frontend/Embedded.cpp": ["server/Backend.hpp"]},
             ['src/frontend/Embedded.cpp:2: includes "server/Backend.hpp": only '
              "platform/inprocess, tools and bench reach the server"]),
            ({"src/chat/Chat.cpp": ["platform/client/ws/Socket.hpp"]},
             ['src/chat/Chat.cpp:2: includes "platform/client/ws/Socket.hpp": the client services '
              "see only the platform interfaces"]),
            ({"src/rooms/Presence.cpp": ["game/Game.hpp"]},
             ['src/game/Game.hpp:2: includes "rooms/Rooms.hpp": closes a folder cycle '
              "(game -> rooms -> game)",
              'src/rooms/Presence.cpp:2: includes "game/Game.hpp": closes a folder cycle '
              "(rooms -> game -> rooms)"]),
            ({"src/newthing/Thing.cpp": ["core/Task.hpp"]},
             ["src/newthing/Thing.cpp:1: folder src/newthing is in no layer of "
              "scripts/check-layering"]),
        ]
        for planted, expected in cases:
            with self.subTest(next(iter(planted))):
                self.assertEqual(self.check(planted), (1, expected))


class ThisRepository(unittest.TestCase):
    def test_a_planted_upward_include_is_reported_on_top_of_what_is_there(self):
        _, before = run(ROOT)
        with tempfile.TemporaryDirectory() as root:
            for top in ("src", "bench"):
                shutil.copytree(os.path.join(ROOT, top), os.path.join(root, top))
            write_tree(root, {"src/model/Planted.hpp": ["engine/Engine.hpp"]})
            code, after = run(root)
        planted = ('src/model/Planted.hpp:2: includes "engine/Engine.hpp": runs upward, from model '
                   "(model) to engine (engine)")
        self.assertEqual(code, 1)
        self.assertEqual(sorted(set(after) - set(before)), [planted])


if __name__ == "__main__":
    unittest.main()
