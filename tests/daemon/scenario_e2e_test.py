#!/usr/bin/env python3
"""Sync scenarios through the engine process, one table: each row makes a
small tree in a folder of its own, changes it on one side or both, and
states the tree both sides must end with. Every row runs twice in one
mapping of one engine: once with the mapping paused while the changes are
made (they meet at the resume), once with the engine running. A row is done
when both sides list the same tree, the row's expected tree is there
(conflict copies aside), and the last bytes written on either side to any
of its files are still in the tree. Waits are hang guards only."""

import hashlib
import os
import re
import shutil
import subprocess
import sys
import threading
import time
import unicodedata
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import HANG, SETTLE, USER, EngineRig, pb2, wait_for  # noqa: E402

grpc = harness.grpc

setUpModule = harness.require_sync_peers

DIR = "<dir>"
# The token of a file of no bytes (every row's empty file is the same file).
EMPTY = "<empty>"
# Seconds a running engine's "Completed" may stand beside a difference it
# has not heard of yet (a cloud change on its way through the change feed).
CLAIM_STANDS = 15
# "name(host).ext" and "name(cloud-1a2b3c4d).ext": the engine's conflict copies.
CONFLICT_COPY = re.compile(r"\([^()/]+\)(\.[^./()]*)?$")
# The engine's own working names must never reach either side, nor stay in a
# tree: its parked items and its downloads' working files.
WORKING_NAME = re.compile(r"\.~|(^|[./])d-[0-9a-f]{1,32}\.download$")


def sha1(data):
    return hashlib.sha1(data).hexdigest().upper()


def readable(name):
    """A name the cloud can hold: valid UTF-8 (os.walk escapes other bytes)."""
    try:
        name.encode("utf-8")
        return True
    except UnicodeEncodeError:
        return False


class Row:
    """One scenario. `before` is made locally and synced first ({path:
    token or DIR}); `cloud_before` is made in the cloud then. `change(s)`
    changes the row through the side helpers. `expect` is the tree at the
    end ({path: token, a tuple of acceptable tokens, or DIR}; a list of such
    trees when any one of them will do); `maybe` lists
    paths that may or may not be there. `survive` are tokens that must be
    somewhere in the row's tree at the end (a conflict copy counts).
    `same_id` maps a path at the end to the path before whose cloud id it
    must keep. `local_only` paths stay on the local side alone. With
    `trash_ok` a surviving token may also be in the local Trash. `phases`
    limits the row to some of the two runs. `races` names an engine race
    the row still loses now and then on a loaded machine: such a row runs
    only when asked for (SYLVANE_SCENARIOS naming it or "all", or
    SYLVANE_RACES=1). `fault` names a fault the engine still has that the
    row shows on every run: it runs only when asked for by name or with
    SYLVANE_FAULTS=1. `check(rig, side)` lists what else is wrong with
    the row at the end ([] when nothing)."""

    def __init__(self, name, before, change, expect, cloud_before=None, maybe=(), survive=(), same_id=None,
                 local_only=(), trash_ok=False, phases=None, races=None, fault=None, check=None):
        self.name = name
        self.before = before
        self.cloud_before = cloud_before or {}
        self.change = change
        self.expect = expect
        self.maybe = set(maybe)
        self.survive = list(survive)
        self.same_id = same_id or {}
        self.local_only = set(local_only)
        self.trash_ok = trash_ok
        self.phases = phases
        self.races = races
        self.fault = fault
        self.check = check

    def runs(self, phase):
        if ONLY_PHASE and phase != ONLY_PHASE:
            return False
        return self.phases is None or phase in self.phases


def edit_both(token_l, token_c):
    return lambda s: (s.write("f", token_l), s.cloud_edit("f", token_c))


def folder_number_taken_by_a_file(s):
    """rm -r d, then k written anew on the inode number d freed (the next
    new file on the disk takes it): k's report names a number that d's
    record, its removal not read yet, still holds."""
    spare = s.spare_folder()
    number = os.stat(s.local("d")).st_ino
    s.remove("d")
    s.write_on_number("k", "K", number, spare)


def stale_download_then_trash(s):
    """The cloud edits f, and its storage then serves other bytes than the
    edit's (the CRC tells): with the engine running, its download of the
    edit fails once. The cloud then trashes f while f is edited here."""
    s.cloud_edit("f", "C")
    s.storage_serves_other_bytes("f")
    if s.phase == "running":
        s.wait_for_failed_download("f")
    s.write("f", "L")
    s.cloud_trash("f")


def trashed_download_given_up(s):
    """A download of f's trashed version is not tried again: fetched at
    most once (before the trash could be known), and none left queued."""
    faults = []
    tries = s.download_attempts("f")
    if tries > 1:
        faults.append("f's trashed version was fetched %d times" % tries)
    for t in s.rig.transfer_tasks("download"):
        if t.LocalPath.startswith(s.dir + "/") and t.State in ("Waiting", "CheckSum", "Processing", "Retry"):
            faults.append("a download of %s is still %s" % (os.path.relpath(t.LocalPath, s.dir), t.State))
    return faults


def stands_once(s, token):
    """The file holding `token` is in the row's tree once on each side."""
    faults = []
    for side, tree in zip(("local", "cloud"), s.rig.trees()[:2]):
        at = sorted(p[len(s.base) + 1:] for p, v in tree.items() if p.startswith(s.base + "/") and v == token)
        if len(at) != 1:
            faults.append("%s %s at %s" % (side, token, at))
    return faults


def hard_link(s):
    s.write("a", "A")
    os.link(s.local("a"), s.local("b"))


def many(n, prefix="d/"):
    return {"%sf%03d" % (prefix, i): "v%03d" % i for i in range(n)}


def renamed(tree, old, new):
    return {(new + k[len(old):] if k == old or k.startswith(old + "/") else k): v for k, v in tree.items()}


FOLDER = dict({"d": DIR}, **many(20))
SWAP = {"a": DIR, "a/x": "x", "b": DIR, "b/y": "y"}
SWAPPED = {"a": DIR, "a/y": "y", "b": DIR, "b/x": "x"}
SWAP_IDS = {"a": "b", "b": "a", "a/y": "b/y", "b/x": "a/x"}
ROTATE = dict(SWAP, **{"c": DIR, "c/z": "z"})
# a to b, b to c, c to a.
ROTATED = {"a": DIR, "a/z": "z", "b": DIR, "b/x": "x", "c": DIR, "c/y": "y"}
ROTATE_IDS = {"b": "a", "c": "b", "a": "c", "b/x": "a/x", "c/y": "b/y", "a/z": "c/z"}
# Either of the two crossed moves may win.
CROSSED = [{"b": DIR, "b/a": DIR, "b/a/x": "x", "b/y": "y"}, {"a": DIR, "a/b": DIR, "a/b/y": "y", "a/x": "x"}]
# 85 three-byte characters: 255 bytes, the longest name the disk takes.
LONGEST = "\u6587" * 85
NFC, NFD = unicodedata.normalize("NFC", "caf\u00e9"), unicodedata.normalize("NFD", "caf\u00e9")
# A tree six levels deep beside the folder it moves into.
DEEP = {"a": DIR, "a/b": DIR, "a/b/c": DIR, "a/b/c/d": DIR, "a/b/c/d/e": DIR, "a/b/c/d/e/f": "f", "a/b/c/g": "g",
        "z": DIR}
DEEP_MOVED = dict({"z": DIR}, **renamed({k: v for k, v in DEEP.items() if k != "z"}, "a", "z/a"))
DEEP_IDS = {"z/a": "a", "z/a/b/c": "a/b/c", "z/a/b/c/d/e/f": "a/b/c/d/e/f"}
NESTED = {"a": DIR, "a/b": DIR, "a/b/f": "f"}
FILE_AND_FOLDER = {"a": "a", "b": DIR, "b/x": "x"}
# The file and the folder traded names.
TRADED = {"a": DIR, "a/x": "x", "b": "a"}
TRADED_IDS = {"a": "b", "b": "a", "a/x": "b/x"}

# Three folders, each with a file.
CHAIN = {"c": DIR, "c/fc": "c", "d": DIR, "d/fd": "d", "e": DIR, "e/fe": "e"}


ROWS = [
    # Both sides change the same file: both versions stay.
    Row("edit-both-differ", {"f": "base"}, edit_both("L", "C"), {"f": ("L", "C")}, survive=["L", "C"]),
    Row("edit-both-same", {"f": "base"}, edit_both("S", "S"), {"f": "S"}),
    # A delete against an edit: the edit survives.
    Row("delete-local-edit-cloud", {"f": "base"}, lambda s: (s.remove("f"), s.cloud_edit("f", "C")), {"f": "C"}),
    Row("delete-cloud-edit-local", {"f": "base"}, lambda s: (s.cloud_trash("f"), s.write("f", "L")), {"f": "L"}),
    # A folder deleted on one side while the other adds to it.
    Row("folder-delete-local-new-in-cloud", {"d": DIR, "d/old": "old"},
        lambda s: (s.remove("d"), s.cloud_add("d/new", "C")), {"d": DIR, "d/new": "C"}, maybe=["d/old"]),
    # A folder removed here whose freed number an edited file takes: the
    # folder and what it held go to the cloud's recycle bin, and nothing
    # comes back empty.
    Row("folder-delete-local-number-taken", {"d": DIR, "d/e": DIR, "d/e/y": "y", "d/x": "x", "k": "k"},
        folder_number_taken_by_a_file, {"k": "K"}),
    Row("folder-delete-cloud-new-local", {"d": DIR, "d/old": "old"},
        lambda s: (s.cloud_trash("d"), s.write("d/new", "L")), {"d": DIR, "d/new": "L"}, maybe=["d/old"]),
    # Met at a resume: only what changed here comes back with the folder;
    # synced folders holding nothing else go with the cloud's delete.
    Row("folder-delete-cloud-new-local-synced-folders-inside",
        {"d": DIR, "d/old": "old", "d/sub": DIR, "d/sub/f": "f", "d/empty": DIR, "d/keep": DIR, "d/keep/k": "k"},
        lambda s: (s.cloud_trash("d"), s.write("d/new", "L"), s.write("d/keep/k2", "K")),
        {"d": DIR, "d/new": "L", "d/keep": DIR, "d/keep/k2": "K"}, maybe=["d/keep/k"], phases=("paused",)),
    # Renames: the same on both sides, and a different one on each.
    Row("rename-both-same", {"f": "base"}, lambda s: (s.rename("f", "g"), s.cloud_rename("f", "g")), {"g": "base"}),
    Row("rename-both-differ", {"f": "base"}, lambda s: (s.rename("f", "g"), s.cloud_rename("f", "h")),
        {}, maybe=["g", "h"], survive=["base"]),
    # Touch and move: an edit, then a move of the edited file; the moved
    # file alone holds the edit (a late cloud report of its first upload
    # brings no old copy back beside it).
    Row("touch-and-move", {"f": "base", "sub": DIR},
        lambda s: (s.write("f", "L"), s.rename("f", "sub/f")), {"sub": DIR, "sub/f": "L"}),
    # A move into a folder the other side deletes: the moved file survives,
    # in the tree or at least in the local Trash (the cloud's folder delete
    # may still take local content it has not seen along with the folder).
    # A move that reaches the cloud after the folder went goes up anew, and
    # the copy at its old place goes to the recycle bin.
    Row("move-into-cloud-deleted-folder", {"f": "base", "d": DIR, "d/x": "x"},
        lambda s: (s.rename("f", "d/f"), s.cloud_trash("d")), {}, maybe=["d", "d/f", "d/x", "f"], survive=["base"],
        trash_ok=True),
    Row("move-into-local-deleted-folder", {"f": "base", "d": DIR, "d/x": "x"},
        lambda s: (s.cloud_move("f", "d"), s.remove("d")), {}, maybe=["d", "d/f", "d/x", "f"], survive=["base"],
        trash_ok=True),
    # Names that differ only in case or in Unicode normalisation are two
    # names on this file system and in the cloud.
    Row("case-variants", {}, lambda s: (s.write("Name.txt", "L"), s.cloud_add("name.txt", "C")),
        {"Name.txt": "L", "name.txt": "C"}),
    Row("normalisation-variants", {}, lambda s: (s.write(NFC, "L"), s.cloud_add(NFD, "C")), {NFC: "L", NFD: "C"}),
    # A folder on one side meets a file of the same name on the other: both
    # stay, one of them under its conflict name (met at a resume the folder
    # keeps the name; a running engine's create may meet the cloud's item
    # first and step aside). The cloud's item is made first, as a create
    # through the service would find it.
    Row("type-clash-local-folder", {}, lambda s: (s.cloud_add("x", "C"), s.write("x/in", "L")),
        {"x": (DIR, "C")}, maybe=["x/in"], survive=["L", "C"]),
    Row("type-clash-local-file", {}, lambda s: (s.cloud_mkdir("y"), s.cloud_add("y/in", "C"), s.write("y", "L")),
        {"y": (DIR, "L")}, maybe=["y/in"], survive=["L", "C"]),
    # A file replaced by a folder of its name on one side: the folder goes
    # over, the file to the recycle bin.
    Row("type-change-local", {"t": "base"}, lambda s: (s.remove("t"), s.write("t/in", "L")),
        {"t": DIR, "t/in": "L"}),
    # The same in the cloud: the synced file trashed, a folder of its name
    # made with a file in it.
    Row("type-change-cloud", {"t": "base"},
        lambda s: (s.cloud_trash("t"), s.cloud_mkdir("t"), s.cloud_add("t/in", "C")), {"t": DIR, "t/in": "C"}),
    # Empty folders go both ways and are deleted both ways.
    Row("empty-folders", {"gone": DIR, "gone-in-cloud": DIR},
        lambda s: (s.mkdir("e1/e2"), s.cloud_mkdir("c1"), s.remove("gone"), s.cloud_trash("gone-in-cloud")),
        {"e1": DIR, "e1/e2": DIR, "c1": DIR}),
    # A folder renamed or moved locally is one move in the cloud: its files
    # keep their ids, and a cloud edit inside it meanwhile survives.
    Row("folder-rename-keeps-ids", FOLDER,
        lambda s: (s.rename("d", "e"), s.cloud_edit("d/f007", "C")),
        dict(renamed(FOLDER, "d", "e"), **{"e/f007": "C"}), same_id={"e": "d", "e/f000": "d/f000", "e/f019": "d/f019"}),
    Row("folder-move-keeps-ids", dict({"into": DIR}, **FOLDER),
        lambda s: s.rename("d", "into/d"),
        dict({"into": DIR}, **renamed(FOLDER, "d", "into/d")), same_id={"into/d": "d", "into/d/f003": "d/f003"}),
    # Folder names swapped or rotated (through a temporary name) on either
    # side: the other side ends with the new layout, each folder keeping its
    # cloud id.
    Row("folder-swap-local", SWAP, lambda s: (s.rename("a", "t"), s.rename("b", "a"), s.rename("t", "b")),
        SWAPPED, same_id=SWAP_IDS),
    Row("folder-swap-cloud", SWAP,
        lambda s: (s.cloud_rename("a", "t"), s.cloud_rename("b", "a"), s.cloud_rename("a", "b")),
        SWAPPED, same_id=SWAP_IDS),
    Row("folder-rotate-local", ROTATE,
        lambda s: (s.rename("a", "t"), s.rename("c", "a"), s.rename("b", "c"), s.rename("t", "b")),
        ROTATED, same_id=ROTATE_IDS),
    Row("folder-rotate-cloud", ROTATE,
        lambda s: (s.cloud_rename("a", "t"), s.cloud_rename("c", "a"), s.cloud_rename("b", "c"),
                   s.cloud_rename("a", "b")),
        ROTATED, same_id=ROTATE_IDS),
    # A folder renamed and a new one made at its old name: the cloud folder
    # moves with what it holds, and none of that comes back into the new one.
    Row("folder-renamed-new-at-old-name-local", {"d": DIR, "d/x": "x"},
        lambda s: (s.rename("d", "e"), s.mkdir("d")), {"d": DIR, "e": DIR, "e/x": "x"},
        same_id={"e": "d", "e/x": "d/x"}),
    # Folders renamed down a chain onto a name just deleted, a new folder
    # made at the chain's last old name: the cloud ends as the local tree,
    # each moved folder keeping its cloud id, and nothing old comes back.
    Row("folder-chain-onto-deleted-local", CHAIN,
        lambda s: (s.remove("c"), s.rename("e", "c"), s.rename("d", "e"), s.mkdir("d")),
        {"c": DIR, "c/fe": "e", "d": DIR, "e": DIR, "e/fd": "d"},
        same_id={"c": "e", "e": "d", "c/fe": "e/fe", "e/fd": "d/fd"}, phases=("paused",)),
    Row("folder-chain-onto-deleted-local-running", CHAIN,
        lambda s: (s.remove("c"), s.rename("e", "c"), s.rename("d", "e"), s.mkdir("d")),
        {"c": DIR, "c/fe": "e", "d": DIR, "e": DIR, "e/fd": "d"},
        same_id={"c": "e", "e": "d", "c/fe": "e/fe", "e/fd": "d/fd"}, phases=("running",)),
    # The same chain the other way round the names.
    Row("folder-chain-onto-deleted-local-reversed", CHAIN,
        lambda s: (s.remove("e"), s.rename("c", "e"), s.rename("d", "c"), s.mkdir("d")),
        {"c": DIR, "c/fd": "d", "d": DIR, "e": DIR, "e/fc": "c"},
        same_id={"e": "c", "c": "d", "e/fc": "c/fc", "c/fd": "d/fd"}, phases=("paused",)),
    Row("folder-chain-onto-deleted-local-reversed-running", CHAIN,
        lambda s: (s.remove("e"), s.rename("c", "e"), s.rename("d", "c"), s.mkdir("d")),
        {"c": DIR, "c/fd": "d", "d": DIR, "e": DIR, "e/fc": "c"},
        same_id={"e": "c", "c": "d", "e/fc": "c/fc", "c/fd": "d/fd"}, phases=("running",)),
    # Crossed moves: a into b locally while b goes into a in the cloud. One
    # of the two moves is kept (either may win), never both: no cycle and no
    # file twice.
    Row("crossed-moves", SWAP, lambda s: (s.rename("a", "b/a"), s.cloud_move("b", "a")), CROSSED,
        phases=("paused",)),
    Row("crossed-moves-running", SWAP, lambda s: (s.rename("a", "b/a"), s.cloud_move("b", "a")), CROSSED,
        phases=("running",)),
    # A folder renamed onto a name the other side just gave a new folder:
    # two folders, one name. Both stay, one under its conflict name, each
    # with what it holds.
    Row("folder-rename-onto-new-cloud-folder", {"d": DIR, "d/x": "x"},
        lambda s: (s.rename("d", "n"), s.cloud_mkdir("n"), s.cloud_add("n/y", "y")),
        {"n": DIR}, maybe=["n/x", "n/y"], survive=["x", "y"], phases=("paused",)),
    Row("folder-rename-cloud-onto-new-local-folder", {"d": DIR, "d/x": "x"},
        lambda s: (s.cloud_rename("d", "n"), s.mkdir("n"), s.write("n/y", "y")),
        {"n": DIR}, maybe=["n/x", "n/y"], survive=["x", "y"], phases=("paused",)),
    Row("folder-rename-onto-new-cloud-folder-running", {"d": DIR, "d/x": "x"},
        lambda s: (s.rename("d", "n"), s.cloud_mkdir("n"), s.cloud_add("n/y", "y")),
        {"n": DIR}, maybe=["n/x", "n/y"], survive=["x", "y"], phases=("running",)),
    Row("folder-rename-cloud-onto-new-local-folder-running", {"d": DIR, "d/x": "x"},
        lambda s: (s.cloud_rename("d", "n"), s.mkdir("n"), s.write("n/y", "y")),
        {"n": DIR}, maybe=["n/x", "n/y"], survive=["x", "y"], phases=("running",)),
    # A folder renamed on one side while the other side adds a file to it:
    # the file ends in the renamed folder, on both sides.
    Row("folder-rename-cloud-new-local-file", {"d": DIR, "d/x": "x"},
        lambda s: (s.write("d/n", "L"), s.cloud_rename("d", "e")), {"e": DIR, "e/x": "x", "e/n": "L"}),
    Row("folder-rename-local-new-cloud-file", {"d": DIR, "d/x": "x"},
        lambda s: (s.cloud_add("d/n", "C"), s.rename("d", "e")), {"e": DIR, "e/x": "x", "e/n": "C"}),
    # A cloud rename against a local edit of the same file: the file ends
    # under the new name with the edit.
    Row("rename-cloud-edit-local", {"f": "base"}, lambda s: (s.write("f", "L"), s.cloud_rename("f", "g")),
        {"g": "L"}),
    # A file with two hard links syncs under its first name; the second is
    # left out while the first is there (also when the file took the inode
    # number of another row's removed folder, made again meanwhile).
    Row("hard-link", {}, hard_link, {"a": "A", "b": "A"}, local_only=["b"]),
    # A name that is not UTF-8 never reaches the cloud as another name.
    Row("name-not-utf8", {"ok": "ok"}, lambda s: s.write_bytes_name(b"bad\xff.txt", "B"), {"ok": "ok"}),
    # An edit that keeps the file's size and its modification time (set back
    # after the write) goes up: the watcher saw it, and a paused engine's
    # scan finds the file's inode changed since its record.
    Row("edit-keeps-size-and-time", {"f": "b1"}, lambda s: s.write_keeping_time("f", "b2"), {"f": "b2"}),
    # An edit and a new file, then at once a rename of their folder: the
    # folder moves as one and both reach the cloud inside it.
    Row("edit-then-folder-rename", {"A": DIR, "A/a1": "base", "A/k": "k"},
        lambda s: (s.write("A/a1", "L1"), s.write("A/a2", "L2"), s.rename("A", "A2")),
        {"A2": DIR, "A2/a1": "L1", "A2/a2": "L2", "A2/k": "k"}, same_id={"A2": "A"}),
    # A folder moved onto a new name inside another while the cloud deletes
    # a folder inside it: the moved folder goes up once, keeping its id and
    # what it holds beside the deleted one. (The deleted folder may come
    # back: met by a scan, its delete has no time of its own, and what went
    # up into it after it was made reads as newer.)
    Row("folder-move-cloud-deletes-inside", {"a": DIR, "a/a": DIR, "a/a/a": "aaa", "a/x": "x", "b": DIR},
        lambda s: (s.rename("a", "b/d.txt"), s.cloud_trash("a/a/a"), s.cloud_trash("a/a")),
        {"b": DIR, "b/d.txt": DIR, "b/d.txt/x": "x"}, maybe=["b/d.txt/a", "b/d.txt/a/a"],
        same_id={"b/d.txt": "a", "b/d.txt/x": "a/x"}, phases=("paused",)),
    Row("folder-move-cloud-deletes-inside-running", {"a": DIR, "a/a": DIR, "a/a/a": "aaa", "a/x": "x", "b": DIR},
        lambda s: (s.rename("a", "b/d.txt"), s.cloud_trash("a/a/a"), s.cloud_trash("a/a")),
        {"b": DIR, "b/d.txt": DIR, "b/d.txt/x": "x"}, maybe=["b/d.txt/a", "b/d.txt/a/a"],
        same_id={"b/d.txt": "a", "b/d.txt/x": "a/x"}, phases=("running",)),
    # A local rename over a file the cloud renames meanwhile: the cloud
    # user's renamed file keeps its bytes, and the renamed one is there too
    # (met at a resume, each under its own cloud id: the local rename goes
    # up as the rename onto the name the cloud freed).
    Row("rename-over-cloud-renamed", {"x": "x", "y": "y"},
        lambda s: (s.rename("x", "y"), s.cloud_rename("y", "z")), {"y": "x", "z": "y"}, same_id={"y": "x", "z": "y"},
        phases=("paused",)),
    Row("rename-over-cloud-renamed-running", {"x": "x", "y": "y"},
        lambda s: (s.rename("x", "y"), s.cloud_rename("y", "z")), {"y": "x", "z": "y"}, same_id={"y": "x", "z": "y"},
        phases=("running",)),
    # The cloud trashes b and renames a onto b while b is edited here: the
    # edit stays (under a conflict name), and no working name reaches a tree.
    Row("cloud-trash-and-rename-onto-local-edit", {"a": "a", "b": "b"},
        lambda s: (s.write("b", "L"), s.cloud_trash("b"), s.cloud_rename("a", "b")),
        {"b": ("a", "L")}, survive=["a", "L"]),
    # The cloud edits a file and then trashes it while it is edited here: the
    # local edit stays (under its conflict name when the cloud's edit met it
    # first).
    Row("cloud-edit-trash-local-edit", {"f": "base"},
        lambda s: (s.cloud_edit("f", "C"), s.write("f", "L"), s.cloud_trash("f")), {}, maybe=["f"], survive=["L"],
        check=trashed_download_given_up),
    # The same when the download of the cloud's edit is already under way
    # and has failed its CRC once: the trash ends it, and the local edit
    # stays.
    Row("cloud-edit-trash-local-edit-stale-download", {"f": "base"}, stale_download_then_trash, {}, maybe=["f"],
        survive=["L"], check=trashed_download_given_up),
    # A local folder replaced by a file of its name while the cloud adds a
    # file inside the folder: both stay, the local file or the cloud's
    # folder under its conflict name, and the new file comes down.
    Row("folder-replaced-by-file-cloud-adds-inside", {"d": DIR, "d/x": "x"},
        lambda s: (s.remove("d"), s.write("d", "L"), s.cloud_add("d/n", "C")),
        [{"d": DIR, "d/n": "C"}, {"d": "L"}], maybe=["d/x"], survive=["L", "C"]),
    # A cloud name at the file system's limit, 255 bytes of three-byte
    # characters, comes down under that name (its working file too must be
    # a name the disk takes).
    Row("cloud-name-of-255-bytes", {}, lambda s: s.cloud_add(LONGEST, "C"), {LONGEST: "C"}),
    # A file renamed onto a name that is taken: the renamed file holds the
    # name (the one it replaced goes to the recycle bin), and a version the
    # other side made meanwhile of either file stays.
    Row("rename-onto-existing-local", {"x": "x", "y": "y"}, lambda s: s.rename("x", "y"), {"y": "x"}),
    Row("rename-onto-existing-cloud", {"x": "x", "y": "y"},
        lambda s: (s.cloud_trash("y"), s.cloud_rename("x", "y")), {"y": "x"}, same_id={"y": "x"}),
    Row("rename-onto-existing-local-cloud-edits-target", {"x": "x", "y": "y"},
        lambda s: (s.rename("x", "y"), s.cloud_edit("y", "C")), {"y": ("x", "C")}, survive=["x", "C"]),
    Row("rename-onto-existing-local-cloud-edits-source", {"x": "x", "y": "y"},
        lambda s: (s.rename("x", "y"), s.cloud_edit("x", "C")), {"y": ("x", "C")}, maybe=["x"], survive=["C"]),
    # A file moved into a folder where the cloud just made a file of its
    # name, while the cloud moved away the file holding the name the cloud
    # gives the move there: the moved file ends once, the same on both
    # sides. Under its conflict name while the other file's report has not
    # come; at the cloud's name when it came before the move went up.
    Row("move-given-a-name-the-cloud-just-freed", {"a.txt": "x", "d": DIR, "d/(1)a.txt": "g", "o": DIR},
        lambda s: (s.cloud_move("d/(1)a.txt", "o"), s.cloud_add("d/a.txt", "h"), s.rename("a.txt", "d/a.txt")),
        [{"d": DIR, "d/a.txt": "h", "o": DIR, "o/(1)a.txt": "g"},
         {"d": DIR, "d/a.txt": "h", "d/(1)a.txt": "x", "o": DIR, "o/(1)a.txt": "g"}],
        survive=["x"], check=lambda s: stands_once(s, "x")),
    # Two files trade names through a third: each keeps its cloud id.
    Row("swap-files-local", {"a": "a", "b": "b"},
        lambda s: (s.rename("a", "t"), s.rename("b", "a"), s.rename("t", "b")),
        {"a": "b", "b": "a"}, same_id={"a": "b", "b": "a"}),
    Row("swap-files-cloud", {"a": "a", "b": "b"},
        lambda s: (s.cloud_rename("a", "t"), s.cloud_rename("b", "a"), s.cloud_rename("a", "b")),
        {"a": "b", "b": "a"}, same_id={"a": "b", "b": "a"}),
    # A rename, then a new file at the old name: two files, the renamed one
    # keeping its id.
    Row("rename-then-new-at-old-name-local", {"f": "base"}, lambda s: (s.rename("f", "g"), s.write("f", "N")),
        {"f": "N", "g": "base"}, same_id={"g": "f"}),
    Row("rename-then-new-at-old-name-cloud", {"f": "base"},
        lambda s: (s.cloud_rename("f", "g"), s.cloud_add("f", "N")), {"f": "N", "g": "base"}, same_id={"g": "f"}),
    # A folder moved into one the other side deletes: what it holds survives,
    # in the tree or at least in the local Trash.
    Row("folder-move-into-cloud-deleted-folder", {"a": DIR, "a/x": "x", "d": DIR, "d/y": "y"},
        lambda s: (s.rename("a", "d/a"), s.cloud_trash("d")), {},
        maybe=["a", "a/x", "d", "d/a", "d/a/x", "d/y"], survive=["x"], trash_ok=True),
    Row("folder-move-into-local-deleted-folder", {"a": DIR, "a/x": "x", "d": DIR, "d/y": "y"},
        lambda s: (s.cloud_move("a", "d"), s.remove("d")), {},
        maybe=["a", "a/x", "d", "d/a", "d/a/x", "d/y"], survive=["x"], trash_ok=True),
    # A delete against a move of the same item: either wins, the trees agree,
    # and nothing comes back at the old place.
    Row("delete-local-move-cloud", {"f": "base", "sub": DIR}, lambda s: (s.remove("f"), s.cloud_move("f", "sub")),
        {"sub": DIR}, maybe=["sub/f"]),
    Row("delete-cloud-move-local", {"f": "base", "sub": DIR}, lambda s: (s.cloud_trash("f"), s.rename("f", "sub/f")),
        {"sub": DIR}, maybe=["sub/f"]),
    Row("folder-delete-local-rename-cloud", {"d": DIR, "d/x": "x"}, lambda s: (s.remove("d"), s.cloud_rename("d", "e")),
        {}, maybe=["e", "e/x"]),
    Row("folder-delete-cloud-rename-local", {"d": DIR, "d/x": "x"}, lambda s: (s.cloud_trash("d"), s.rename("d", "e")),
        {}, maybe=["e", "e/x"]),
    # Nested moves: one side moves inside a folder the other renames, or
    # both rename a folder and the folder in it.
    Row("nested-file-up-local-folder-rename-cloud", NESTED,
        lambda s: (s.rename("a/b/f", "a/f"), s.cloud_rename("a", "c")), {"c": DIR, "c/b": DIR, "c/f": "f"},
        same_id={"c": "a", "c/f": "a/b/f"}),
    Row("nested-folder-out-local-parent-rename-cloud", NESTED,
        lambda s: (s.rename("a/b", "b"), s.cloud_rename("a", "c")), {"c": DIR, "b": DIR, "b/f": "f"},
        same_id={"c": "a", "b": "a/b"}),
    Row("parent-and-child-renamed-local", NESTED, lambda s: (s.rename("a/b", "a/b2"), s.rename("a", "a2")),
        {"a2": DIR, "a2/b2": DIR, "a2/b2/f": "f"}, same_id={"a2": "a", "a2/b2": "a/b", "a2/b2/f": "a/b/f"},
        phases=("paused",)),
    Row("parent-and-child-renamed-local-running", NESTED, lambda s: (s.rename("a/b", "a/b2"), s.rename("a", "a2")),
        {"a2": DIR, "a2/b2": DIR, "a2/b2/f": "f"}, same_id={"a2": "a", "a2/b2": "a/b", "a2/b2/f": "a/b/f"},
        phases=("running",)),
    Row("parent-and-child-renamed-cloud", NESTED,
        lambda s: (s.cloud_rename("a/b", "b2"), s.cloud_rename("a", "a2")),
        {"a2": DIR, "a2/b2": DIR, "a2/b2/f": "f"}, same_id={"a2": "a", "a2/b2": "a/b", "a2/b2/f": "a/b/f"}),
    Row("child-renamed-local-parent-cloud", NESTED,
        lambda s: (s.rename("a/b", "a/b2"), s.cloud_rename("a", "a2")),
        {"a2": DIR, "a2/b2": DIR, "a2/b2/f": "f"}, same_id={"a2": "a", "a2/b2": "a/b"}),
    Row("child-renamed-cloud-parent-local", NESTED,
        lambda s: (s.cloud_rename("a/b", "b2"), s.rename("a", "a2")),
        {"a2": DIR, "a2/b2": DIR, "a2/b2/f": "f"}, same_id={"a2": "a", "a2/b2": "a/b"}, phases=("paused",)),
    Row("child-renamed-cloud-parent-local-running", NESTED,
        lambda s: (s.cloud_rename("a/b", "b2"), s.rename("a", "a2")),
        {"a2": DIR, "a2/b2": DIR, "a2/b2/f": "f"}, same_id={"a2": "a", "a2/b2": "a/b"}, phases=("running",)),
    # One file moved into a different folder on each side: one move wins,
    # the file is not there twice.
    Row("same-file-moved-apart", {"f": "base", "d1": DIR, "d2": DIR},
        lambda s: (s.rename("f", "d1/f"), s.cloud_move("f", "d2")),
        [{"d1": DIR, "d2": DIR, "d1/f": "base"}, {"d1": DIR, "d2": DIR, "d2/f": "base"}], phases=("paused",)),
    Row("same-file-moved-apart-running", {"f": "base", "d1": DIR, "d2": DIR},
        lambda s: (s.rename("f", "d1/f"), s.cloud_move("f", "d2")),
        [{"d1": DIR, "d2": DIR, "d1/f": "base"}, {"d1": DIR, "d2": DIR, "d2/f": "base"}], phases=("running",)),
    # The same move on both sides is one move.
    Row("move-both-same", {"f": "base", "sub": DIR}, lambda s: (s.rename("f", "sub/f"), s.cloud_move("f", "sub")),
        {"sub": DIR, "sub/f": "base"}, same_id={"sub/f": "f"}),
    # A rename that changes only the letters' case, or only the name's
    # Unicode normalisation, is a rename like any other: both sides tell the
    # two names apart.
    Row("case-rename-local", {"name.txt": "n"}, lambda s: s.rename("name.txt", "Name.txt"), {"Name.txt": "n"},
        same_id={"Name.txt": "name.txt"}),
    Row("case-rename-cloud", {"name.txt": "n"}, lambda s: s.cloud_rename("name.txt", "Name.txt"), {"Name.txt": "n"},
        same_id={"Name.txt": "name.txt"}),
    Row("case-rename-folder-local", {"dir": DIR, "dir/f": "f"}, lambda s: s.rename("dir", "Dir"),
        {"Dir": DIR, "Dir/f": "f"}, same_id={"Dir": "dir", "Dir/f": "dir/f"}),
    Row("case-rename-folder-cloud", {"dir": DIR, "dir/f": "f"}, lambda s: s.cloud_rename("dir", "Dir"),
        {"Dir": DIR, "Dir/f": "f"}, same_id={"Dir": "dir", "Dir/f": "dir/f"}),
    Row("case-rename-local-cloud-edit", {"f": "base"}, lambda s: (s.rename("f", "F"), s.cloud_edit("f", "C")),
        {"F": "C"}, phases=("paused",)),
    Row("case-rename-local-cloud-edit-running", {"f": "base"},
        lambda s: (s.rename("f", "F"), s.cloud_edit("f", "C")), {"F": "C"}, phases=("running",)),
    Row("case-variant-beside-synced", {"a.txt": "a"}, lambda s: s.write("A.txt", "A"), {"a.txt": "a", "A.txt": "A"},
        same_id={"a.txt": "a.txt"}),
    Row("case-variant-folders-both-new", {},
        lambda s: (s.write("Docs/l", "L"), s.cloud_mkdir("docs"), s.cloud_add("docs/c", "C")),
        {"Docs": DIR, "Docs/l": "L", "docs": DIR, "docs/c": "C"}),
    Row("normalisation-rename-local", {NFC: "n"}, lambda s: s.rename(NFC, NFD), {NFD: "n"}, same_id={NFD: NFC}),
    Row("normalisation-rename-cloud", {NFC: "n"}, lambda s: s.cloud_rename(NFC, NFD), {NFD: "n"}, same_id={NFD: NFC}),
    Row("normalisation-variant-beside-synced", {NFC: "n"}, lambda s: s.cloud_add(NFD, "C"), {NFC: "n", NFD: "C"},
        same_id={NFC: NFC}),
    # A modification time or permission changed alone is no new version: the
    # file keeps its id, and a cloud edit meanwhile comes down.
    Row("mtime-only-local", {"f": "base"}, lambda s: s.touch("f", 3600), {"f": "base"}, same_id={"f": "f"}),
    Row("mtime-only-local-cloud-edit", {"f": "base"}, lambda s: (s.touch("f", -3600), s.cloud_edit("f", "C")),
        {"f": "C"}, same_id={"f": "f"}),
    Row("permission-only-local", {"f": "base"}, lambda s: s.chmod("f", 0o600), {"f": "base"}, same_id={"f": "f"}),
    Row("exec-bit-local-cloud-edit", {"f": "base"}, lambda s: (s.chmod("f", 0o755), s.cloud_edit("f", "C")),
        {"f": "C"}, same_id={"f": "f"}),
    Row("read-only-file-cloud-edit", {"f": "base"}, lambda s: (s.chmod("f", 0o444), s.cloud_edit("f", "C")),
        {"f": "C"}, same_id={"f": "f"}),
    # An edit dated an hour before the synced version is still an edit.
    Row("edit-dated-back-local", {"f": "b1"}, lambda s: s.write_dated("f", "b2", 3600), {"f": "b2"}),
    # Files of no bytes: filled and emptied on either side, edited on both.
    Row("empty-to-content-local", {"f": EMPTY}, lambda s: s.write("f", "L"), {"f": "L"}, same_id={"f": "f"}),
    Row("empty-to-content-cloud", {"f": EMPTY}, lambda s: s.cloud_edit("f", "C"), {"f": "C"}, same_id={"f": "f"}),
    Row("content-to-empty-local", {"f": "base"}, lambda s: s.write("f", EMPTY), {"f": EMPTY}, same_id={"f": "f"}),
    Row("content-to-empty-cloud", {"f": "base"}, lambda s: s.cloud_edit("f", EMPTY), {"f": EMPTY}, same_id={"f": "f"}),
    Row("empty-edited-both", {"f": EMPTY}, edit_both("L", "C"), {"f": ("L", "C")}, survive=["L", "C"]),
    Row("empty-new-both", {}, lambda s: (s.write("f", EMPTY), s.cloud_add("f", EMPTY)), {"f": EMPTY}),
    # A folder replaced by a file of its name, and a file and a folder
    # trading names.
    Row("folder-becomes-file-local", {"d": DIR, "d/x": "x"}, lambda s: (s.remove("d"), s.write("d", "L")), {"d": "L"}),
    Row("folder-becomes-file-cloud", {"d": DIR, "d/x": "x"},
        lambda s: (s.cloud_trash("d"), s.cloud_add("d", "C")), {"d": "C"}),
    Row("file-and-folder-trade-names-local", FILE_AND_FOLDER,
        lambda s: (s.rename("a", "t"), s.rename("b", "a"), s.rename("t", "b")), TRADED, same_id=TRADED_IDS,
        phases=("paused",)),
    Row("file-and-folder-trade-names-local-running", FILE_AND_FOLDER,
        lambda s: (s.rename("a", "t"), s.rename("b", "a"), s.rename("t", "b")), TRADED, same_id=TRADED_IDS,
        phases=("running",)),
    Row("file-and-folder-trade-names-cloud", FILE_AND_FOLDER,
        lambda s: (s.cloud_rename("a", "t"), s.cloud_rename("b", "a"), s.cloud_rename("a", "b")), TRADED,
        same_id=TRADED_IDS),
    Row("file-becomes-folder-local-cloud-edit", {"t": "base"},
        lambda s: (s.remove("t"), s.write("t/in", "L"), s.cloud_edit("t", "C")), {"t": (DIR, "C")}, maybe=["t/in"],
        survive=["L", "C"]),
    # A deep tree moved as one, on either side, and with an edit at its
    # bottom from the other side.
    Row("deep-tree-move-local", DEEP, lambda s: s.rename("a", "z/a"), DEEP_MOVED, same_id=DEEP_IDS),
    Row("deep-tree-move-cloud", DEEP, lambda s: s.cloud_move("a", "z"), DEEP_MOVED, same_id=DEEP_IDS),
    Row("deep-tree-move-local-cloud-edit-inside", DEEP,
        lambda s: (s.rename("a", "z/a"), s.cloud_edit("a/b/c/d/e/f", "C")),
        dict(DEEP_MOVED, **{"z/a/b/c/d/e/f": "C"}), same_id=DEEP_IDS),
    # Moved out and back again before the other side heard of it.
    Row("move-out-and-back-local", {"f": "base", "sub": DIR},
        lambda s: (s.rename("f", "sub/f"), s.rename("sub/f", "f")), {"f": "base", "sub": DIR}, same_id={"f": "f"}),
    Row("move-out-and-back-cloud", {"f": "base", "sub": DIR},
        lambda s: (s.cloud_move("f", "sub"), s.cloud_move("f", "")), {"f": "base", "sub": DIR}, same_id={"f": "f"}),
    Row("folder-rename-and-back-local", {"d": DIR, "d/x": "x"}, lambda s: (s.rename("d", "e"), s.rename("e", "d")),
        {"d": DIR, "d/x": "x"}, same_id={"d": "d", "d/x": "d/x"}),
    # An edit and a move of one file, on one side or split over both.
    Row("edit-then-move-cloud", {"f": "base", "sub": DIR},
        lambda s: (s.cloud_edit("f", "C"), s.cloud_move("f", "sub")), {"sub": DIR, "sub/f": "C"},
        same_id={"sub/f": "f"}),
    Row("move-then-edit-local", {"f": "base", "sub": DIR},
        lambda s: (s.rename("f", "sub/f"), s.write("sub/f", "L")), {"sub": DIR, "sub/f": "L"}),
    Row("edit-local-move-cloud", {"f": "base", "sub": DIR},
        lambda s: (s.write("f", "L"), s.cloud_move("f", "sub")), {"sub": DIR, "sub/f": "L"}),
    Row("edit-cloud-move-local", {"f": "base", "sub": DIR},
        lambda s: (s.rename("f", "sub/f"), s.cloud_edit("f", "C")), {"sub": DIR, "sub/f": "C"}, same_id={"sub/f": "f"},
        phases=("paused",)),
    Row("edit-cloud-move-local-running", {"f": "base", "sub": DIR},
        lambda s: (s.rename("f", "sub/f"), s.cloud_edit("f", "C")), {"sub": DIR, "sub/f": "C"}, same_id={"sub/f": "f"},
        phases=("running",)),
    # The same change made on both sides is made once.
    Row("new-folder-both-same-name", {},
        lambda s: (s.write("n/a", "L"), s.cloud_mkdir("n"), s.cloud_add("n/b", "C")),
        {"n": DIR, "n/a": "L", "n/b": "C"}),
    Row("delete-both", {"f": "base", "k": "k"}, lambda s: (s.remove("f"), s.cloud_trash("f")), {"k": "k"}),
    Row("folder-delete-both", {"d": DIR, "d/x": "x", "k": "k"}, lambda s: (s.remove("d"), s.cloud_trash("d")),
        {"k": "k"}),
]

# One of the two runs alone ("paused" or "running"), to look into a row.
ONLY_PHASE = os.environ.get("SYLVANE_SCENARIO_PHASE", "")
# A few rows by name (comma-separated) to look into one, or "all".
ASKED = os.environ.get("SYLVANE_SCENARIOS", "")
if ASKED and ASKED != "all":
    ROWS = [r for r in ROWS if r.name in ASKED.split(",")]
else:
    ROWS = [r for r in ROWS if (not r.races or os.environ.get("SYLVANE_RACES") == "1") and
            (not r.fault or os.environ.get("SYLVANE_FAULTS") == "1")]

PHASES = ("paused", "running")


class Side:
    """The helpers a row's change uses, over its folder on both sides."""

    def __init__(self, rig, phase, row):
        self.rig, self.row, self.phase = rig, row, phase
        self.base = "%s/%s" % (phase, row.name)
        self.dir = os.path.join(rig.local, phase, row.name)

    def content(self, token):
        return self.rig.content(self.base, token)

    def local(self, rel):
        return os.path.join(self.dir, rel)

    def write(self, rel, token):
        self.rig.write(self.local(rel), self.content(token).decode())

    def write_keeping_time(self, rel, token):
        """Writes in place and sets the modification time back."""
        p = self.local(rel)
        st = os.stat(p)
        with open(p, "r+b") as f:
            f.write(self.content(token))
            f.truncate()
        os.utime(p, ns=(st.st_atime_ns, st.st_mtime_ns))

    def write_dated(self, rel, token, age):
        """Writes and dates the file `age` seconds before its last time."""
        st = os.stat(self.local(rel))
        self.write(rel, token)
        os.utime(self.local(rel), ns=(st.st_atime_ns, st.st_mtime_ns - age * 10 ** 9))

    def touch(self, rel, age):
        """Moves the modification time alone, `age` seconds back (or on)."""
        st = os.stat(self.local(rel))
        os.utime(self.local(rel), ns=(st.st_atime_ns, st.st_mtime_ns - age * 10 ** 9))

    def chmod(self, rel, mode):
        os.chmod(self.local(rel), mode)

    def write_bytes_name(self, name, token):
        with open(os.path.join(os.fsencode(self.dir), name), "wb") as f:
            f.write(self.content(token))

    def mkdir(self, rel):
        os.makedirs(self.local(rel))

    def spare_folder(self):
        """A folder beside the mapping for files made on the way (made
        before a number is freed: a new folder would take it)."""
        spare = os.path.join(self.rig.root, "numbers")
        os.makedirs(spare, exist_ok=True)
        return spare

    def write_on_number(self, rel, token, number, spare, tries=20):
        """Writes `rel` anew, moved in from a file made in `spare`: on inode
        `number` when the file system hands it out within `tries` new files
        (ext4 gives a freed number to the next one), else on the last
        one's."""
        made = []
        for i in range(tries):
            made.append(os.path.join(spare, "%s-%s-%d" % (self.phase, self.row.name, i)))
            with open(made[-1], "wb") as f:
                f.write(self.content(token))
            if os.stat(made[-1]).st_ino == number:
                break
        os.replace(made[-1], self.local(rel))
        for p in made[:-1]:
            os.remove(p)

    def remove(self, rel):
        p = self.local(rel)
        shutil.rmtree(p) if os.path.isdir(p) else os.remove(p)

    def rename(self, rel, to):
        os.rename(self.local(rel), self.local(to))

    def cid(self, rel):
        return self.rig.ids_before[self.base + "/" + rel]

    def cloud_parent(self, rel):
        parent = os.path.dirname(rel)
        return self.rig.cloud_id(self.base + ("/" + parent if parent else ""))

    def cloud_edit(self, rel, token):
        self.rig.sim.state(op="edit", file_id=self.cid(rel), content=self.content(token).decode())

    def cloud_add(self, rel, token):
        self.rig.sim.state(op="add_file", parent=self.cloud_parent(rel), name=os.path.basename(rel),
                           content=self.content(token).decode())

    def cloud_mkdir(self, rel):
        self.rig.sim.state(op="add_folder", parent=self.cloud_parent(rel), name=os.path.basename(rel))

    def cloud_trash(self, rel):
        self.rig.sim.state(op="trash", file_id=self.cid(rel))

    def cloud_move(self, rel, folder):
        """Moves into `folder` ("" the row's own folder)."""
        parent = self.cid(folder) if folder else self.rig.cloud_id(self.base)
        self.rig.sim.state(op="move", file_id=self.cid(rel), parent=parent)

    def cloud_rename(self, rel, name):
        self.rig.sim.state(op="rename", file_id=self.cid(rel), name=name)

    def storage_serves_other_bytes(self, rel):
        """The object storage's copy of the file turns to other bytes of the
        same size (as a store that no longer holds the revision would)."""
        obj = os.path.join(self.rig.nginx.www, self.cid(rel))
        size = os.path.getsize(obj)
        with open(obj + ".other", "wb") as f:
            f.write(b"\0" * size)
        os.replace(obj + ".other", obj)

    def download_calls(self, rel):
        """The simulator's record, as (index, path) of the calls naming the
        file's cloud id."""
        fid = self.cid(rel)
        return [(i, r["path"]) for i, r in enumerate(self.rig.sim.requests()) if fid in (r["body"] or "")]

    def wait_for_failed_download(self, rel):
        """Until the engine asked for the file's download and then, the
        download having failed, for the file itself."""
        def failed():
            calls = self.download_calls(rel)
            asked = [i for i, p in calls if p.startswith("/v2/file/get_download_url")]
            return bool(asked) and any(i > asked[0] and p == "/v2/file/get" for i, p in calls)

        wait_for(failed, "a failed download of %s/%s" % (self.base, rel))

    def download_attempts(self, rel):
        return sum(1 for _, p in self.download_calls(rel) if p.startswith("/v2/file/get_download_url"))


class StateWatch:
    """Polls a mapping's state on a thread of its own and notes every
    "Completed" that is not true: read while the two trees differ."""

    def __init__(self, rig, mode):
        self.rig, self.mode = rig, mode
        self.claims, self.busy, self.last = [], mode == "strict", None
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.done.is_set():
            try:
                st = self.rig.mapping_state()
            except Exception:  # noqa: BLE001 - a busy engine may miss one poll
                st = None
            if st is not None and st != "Completed":
                self.busy, self.last = True, None
            elif st == "Completed" and self.busy:
                apart = self.rig.sides_apart()
                # The state is read again after the trees: still "Completed".
                if apart and self.rig.mapping_state() == "Completed":
                    if self.last is None or self.last[0] != apart:
                        self.last = (apart, time.monotonic())
                    # A running engine may hear of a cloud change after it
                    # finished the local ones: a claim that outlives a
                    # report's way to it is not one of those.
                    if self.mode == "strict" or time.monotonic() - self.last[1] >= CLAIM_STANDS:
                        self.claims.append("Completed while the trees differ: %r" % apart[:10])
                        self.done.set()
                else:
                    self.last = None
            self.done.wait(0.1)

    def stop(self):
        self.done.set()
        self.thread.join(timeout=HANG)
        return self.claims


class Scenarios(EngineRig):
    def content(self, base, token):
        data = b"" if token == EMPTY else ("%s/%s\n" % (base, token)).encode()
        self.tokens[sha1(data)] = token
        return data

    def trashed_tokens(self):
        """Tokens of the files in the local Trash."""
        out = set()
        trash = os.path.join(self.env["XDG_DATA_HOME"], "Trash", "files")
        for dirpath, _, files in os.walk(trash):
            for name in files:
                with open(os.path.join(dirpath, name), "rb") as f:
                    out.add(self.tokens.get(sha1(f.read())))
        return out

    def cloud_id(self, rel):
        return self.cloud_root if rel == "" else self.cloud_ids(self.cloud_root)[rel]

    def trees(self):
        """Both sides as {path: token or DIR}; local names that are not
        UTF-8 apart."""
        local, odd = {}, []
        for dirpath, dirs, files in os.walk(self.local):
            rel = os.path.relpath(dirpath, self.local)
            for name in dirs + files:
                path = os.path.normpath(os.path.join(rel, name))
                if not readable(path):
                    odd.append(path)
                    continue
                full = os.path.join(dirpath, name)
                if name in dirs:
                    local[path] = DIR
                    continue
                try:
                    with open(full, "rb") as f:
                        data = f.read()
                except FileNotFoundError:
                    data = b"vanished"
                local[path] = self.tokens.get(sha1(data), "?" + data[:40].decode(errors="replace"))
        cloud = {p: DIR if v["type"] == "folder" else self.tokens.get(v["content_hash"], "?" + v["content_hash"])
                 for p, v in self.sim.tree(self.cloud_root).items()}
        return local, cloud, odd

    @staticmethod
    def tree_faults(mine, expect, maybe):
        faults = []
        # A folder set aside under its conflict name takes what it holds along.
        copies = {p for p in mine if any(CONFLICT_COPY.search(part) for part in p.split("/")) and p not in expect}
        for path, want in expect.items():
            got = mine.get(path)
            if got is None or (got not in want if isinstance(want, tuple) else got != want):
                faults.append("%s: %r, want %r" % (path, got, want))
        extra = set(mine) - set(expect) - maybe - copies
        if extra:
            faults.append("unexpected %s" % sorted(extra))
        return faults

    def row_faults(self, phase, row, local, cloud):
        """What is wrong with the row at the end; [] when it is done."""
        base = "%s/%s/" % (phase, row.name)
        mine = {p[len(base):]: v for p, v in local.items() if p.startswith(base)}
        # A list of trees: any one of them will do.
        trees = row.expect if isinstance(row.expect, list) else [row.expect]
        faults = min((self.tree_faults(mine, expect, row.maybe) for expect in trees), key=len)
        values = set(mine.values())
        if row.trash_ok:
            values |= self.trashed_tokens()
        for token in row.survive:
            if token not in values:
                faults.append("lost %r" % token)
        for path in mine:
            if WORKING_NAME.search(path):
                faults.append("working name %s" % path)
        ids = self.cloud_ids(self.cloud_root)
        for now, before in row.same_id.items():
            if ids.get(base + now) != self.ids_before.get(base + before):
                faults.append("%s lost the cloud id of %s" % (now, before))
        if row.check and not faults:
            faults += row.check(Side(self, phase, row))
        return faults

    def settle(self, phases, watch=None):
        """Waits until every row of `phases` is done. With `watch` the
        mapping's state is polled meanwhile, and a "Completed" read while
        the trees differ fails the test: "strict" from the first read (after
        a resume, nothing changes any more), "busy" once the engine has been
        seen at work since the changes and the claim stands for two reads."""
        state = {}
        watcher = StateWatch(self, watch) if watch else None

        def done():
            local, cloud, odd = self.trees()
            state["faults"] = []
            for phase in phases:
                for row in ROWS:
                    if not row.runs(phase):
                        continue
                    for rel in row.local_only:
                        path = "%s/%s/%s" % (phase, row.name, rel)
                        if path in cloud:
                            state["faults"].append("%s reached the cloud" % path)
                        cloud[path] = local.get(path)
            state["faults"] += ["cloud holds a lossy name %s" % p for p in cloud if "\ufffd" in p]
            for phase in phases:
                for row in ROWS:
                    if row.runs(phase):
                        state["faults"] += ["%s/%s: %s" % (phase, row.name, f)
                                            for f in self.row_faults(phase, row, local, cloud)]
            if local != cloud:
                state["faults"].append("sides differ: only local %r, only in the cloud %r" % (
                    sorted(set(local.items()) - set(cloud.items()))[:10],
                    sorted(set(cloud.items()) - set(local.items()))[:10]))
            return not state["faults"]

        try:
            wait_for(done, "scenarios settle", SETTLE)
        except AssertionError:
            self.fail("\n".join(state["faults"] + (watcher.stop() if watcher else [])))
        if watcher:
            claims = watcher.stop()
            self.assertEqual(claims, [], "\n".join(claims))

    def sides_apart(self):
        """What differs between the trees now (local-only paths aside); []
        when they agree."""
        local, cloud, _ = self.trees()
        for phase in PHASES:
            for row in ROWS:
                for rel in row.local_only:
                    path = "%s/%s/%s" % (phase, row.name, rel)
                    cloud.pop(path, None)
                    local.pop(path, None)
        return sorted(set(local.items()) ^ set(cloud.items()))

    def transfer_tasks(self, action):
        t = pb2("transfer_task")
        ans = harness.grpc_mod("transfer_task").TransferTaskServiceStub(self.channel).ListTransferTask(
            t.ListTransferTaskRequest(DomainID="dom", UserID=USER, SyncMappingID=self.mapping_id, Action=action,
                                      Limit=1000), timeout=HANG)
        return list(ans.TaskList)

    def mapping_state(self):
        m = pb2("syncmapping")
        return self.mappings().GetSyncMapping(
            m.GetSyncMappingRequest(DomainID="dom", UserID=USER, SyncMappingID=self.mapping_id), timeout=HANG
        ).SyncMapping.SyncState

    def mapping_call(self, name):
        m = pb2("syncmapping")
        req = getattr(m, name + "SyncMappingRequest")(DomainID="dom", UserID=USER, SyncMappingID=self.mapping_id)
        return getattr(self.mappings(), name + "SyncMapping")(req, timeout=HANG).SyncMapping

    def test_scenario_table_paused_and_running(self):
        # Files the engine uploads can be downloaded again (a side that
        # lost one gets it back).
        self.sim.state(op="keep_uploads", on=True)
        self.tokens = {}
        self.local = os.path.join(self.root, "local")
        os.makedirs(self.local)
        self.cloud_root = self.sim.state(op="add_folder", name="Sync")["file_id"]
        for phase in PHASES:
            for row in ROWS:
                side = Side(self, phase, row)
                os.makedirs(side.dir)
                for rel, token in row.before.items():
                    side.mkdir(rel) if token == DIR else side.write(rel, token)
        self.mapping_id = self.create_mapping(self.local, self.cloud_root).SyncMappingID
        self.settle(())
        for phase in PHASES:
            for row in ROWS:
                side = Side(self, phase, row)
                for rel, token in row.cloud_before.items():
                    side.cloud_mkdir(rel) if token == DIR else side.cloud_add(rel, token)
        self.settle(())
        self.ids_before = self.cloud_ids(self.cloud_root)

        # The changes meet at a resume.
        self.mapping_call("Pause")
        for row in ROWS:
            if row.runs("paused"):
                row.change(Side(self, "paused", row))
        self.mapping_call("Resume")
        self.settle(("paused",), watch="strict")

        # The changes reach a running engine.
        for row in ROWS:
            if row.runs("running"):
                row.change(Side(self, "running", row))
        self.settle(PHASES, watch="busy")


class ReplacedRoot(EngineRig):
    """A mapping's folder removed and made again at once: the engine stops
    the mapping for its root, and not one cloud file is deleted."""

    def stop_reason(self, mapping_id):
        m = pb2("syncmapping")
        return self.mappings().GetSyncMapping(
            m.GetSyncMappingRequest(DomainID="dom", UserID=USER, SyncMappingID=mapping_id), timeout=HANG
        ).SyncMapping.StopReason

    def test_root_removed_and_made_again_deletes_nothing_in_the_cloud(self):
        def recreate(local):
            subprocess.run("rm -rf '%s' && mkdir '%s'" % (local, local), shell=True, check=True, timeout=HANG)

        def restore_from_tar(local):
            tar = local + ".tar"
            subprocess.run(["tar", "-C", os.path.dirname(local), "-cf", tar, os.path.basename(local)],
                           check=True, timeout=HANG)
            subprocess.run("rm -rf '%s' && tar -C '%s' -xf '%s'" % (local, os.path.dirname(local), tar),
                           shell=True, check=True, timeout=HANG)

        cases = []
        for name, replace in (("recreated", recreate), ("restored", restore_from_tar)):
            local = os.path.join(self.root, name)
            for i in range(30):
                self.write(os.path.join(local, "d%d" % (i % 3), "f%02d" % i), "%s %d" % (name, i))
            cloud_root = self.sim.state(op="add_folder", name=name)["file_id"]
            mapping = self.create_mapping(local, cloud_root)
            cases.append((name, replace, local, cloud_root, mapping.SyncMappingID))
        for _, _, local, cloud_root, _ in cases:
            self.wait_converged(local, cloud_root)
        before = {c[0]: self.sim.tree(c[3]) for c in cases}

        for name, replace, local, cloud_root, mapping_id in cases:
            replace(local)
            wait_for(lambda: self.stop_reason(mapping_id) == "ErrLocalRootPathRemoved", "%s stops" % name, SETTLE)
            self.assertEqual(self.sim.tree(cloud_root), before[name], name)
        self.assertEqual(self.sim.trashed()["hashes"], [])

    def mapping_info(self, mapping_id):
        m = pb2("syncmapping")
        return self.mappings().GetSyncMapping(
            m.GetSyncMappingRequest(DomainID="dom", UserID=USER, SyncMappingID=mapping_id), timeout=HANG).SyncMapping

    def test_root_replaced_while_the_engine_was_stopped_or_paused(self):
        """The same stop as a running engine's, whether the engine process
        was stopped or the mapping paused while the folder was replaced;
        never "Starting" for good, nothing deleted in the cloud."""
        cases = []
        for name in ("stopped", "paused"):
            local = os.path.join(self.root, name)
            for i in range(6):
                self.write(os.path.join(local, "f%d" % i), "%s %d" % (name, i))
            cloud_root = self.sim.state(op="add_folder", name=name)["file_id"]
            cases.append((name, local, cloud_root, self.create_mapping(local, cloud_root).SyncMappingID))
        for _, local, cloud_root, _ in cases:
            self.wait_converged(local, cloud_root)
        before = {c[0]: self.sim.tree(c[2]) for c in cases}

        def recreate(local):
            subprocess.run("rm -rf '%s' && mkdir '%s'" % (local, local), shell=True, check=True, timeout=HANG)

        m = pb2("syncmapping")
        paused_id = cases[1][3]
        self.mappings().PauseSyncMapping(
            m.PauseSyncMappingRequest(DomainID="dom", UserID=USER, SyncMappingID=paused_id), timeout=HANG)
        self.engine.signal()
        recreate(cases[0][1])
        self.sim.state(op="add_code", code="code-2", user_id=USER)
        self.start_engine("code-2")
        stopped_id = cases[0][3]
        wait_for(lambda: self.mapping_info(stopped_id).StopReason == "ErrLocalRootPathRemoved", "stopped case stops",
                 SETTLE)
        self.assertEqual(self.mapping_info(stopped_id).SyncState, "Abnormal")

        recreate(cases[1][1])
        try:
            self.mappings().ResumeSyncMapping(
                m.ResumeSyncMappingRequest(DomainID="dom", UserID=USER, SyncMappingID=paused_id), timeout=HANG)
        except grpc.RpcError:
            pass  # a resume the engine refuses for its root is as good
        wait_for(lambda: self.mapping_info(paused_id).StopReason == "ErrLocalRootPathRemoved", "paused case stops",
                 SETTLE)
        self.assertEqual(self.mapping_info(paused_id).SyncState, "Abnormal")
        for name, local, cloud_root, _ in cases:
            self.assertEqual(self.sim.tree(cloud_root), before[name], name)
            self.assertEqual(os.listdir(local), [], name)
        self.assertEqual(self.sim.trashed()["hashes"], [])


class NamedDifference(EngineRig):
    """A cloud name no local file system takes (86 three-byte characters,
    258 bytes) never syncs, and never silently: the mapping does not read
    "Completed", and its pending reason names the item."""

    def test_name_too_long_for_the_disk_is_the_pending_reason(self):
        local = os.path.join(self.root, "local")
        os.makedirs(local)
        cloud_root = self.sim.state(op="add_folder", name="Sync")["file_id"]
        long_name = "\u6587" * 86
        self.sim.state(op="add_file", parent=cloud_root, name=long_name, content="long\n")
        self.sim.state(op="add_file", parent=cloud_root, name="short.txt", content="short\n")
        # One character less is a name the disk takes: it comes down.
        self.sim.state(op="add_file", parent=cloud_root, name=LONGEST, content="longest\n")
        mapping_id = self.create_mapping(local, cloud_root).SyncMappingID
        for name in ("short.txt", LONGEST):
            wait_for(lambda: os.path.exists(os.path.join(local, name)), "the other files arrive", SETTLE)
        m = pb2("syncmapping")

        def info():
            return self.mappings().GetSyncMapping(
                m.GetSyncMappingRequest(DomainID="dom", UserID=USER, SyncMappingID=mapping_id),
                timeout=HANG).SyncMapping

        seen = []

        def reported():
            got = info()
            seen.append(got.SyncState)
            return long_name in got.StopReason

        wait_for(reported, "the pending reason names the item", SETTLE)
        self.assertNotIn("Completed", seen)
        got = info()
        self.assertIn(got.SyncState, ("Sync", "Starting"))
        self.assertIn("differ", got.StopReason)


if __name__ == "__main__":
    unittest.main(verbosity=2)
