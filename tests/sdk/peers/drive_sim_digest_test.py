#!/usr/bin/env python3
"""The simulator's own checks. A finished upload: parts hashed as pieces cut
at the client's claimed SHA-1 chaining words must give what one pass over the
whole data gives, and a false claim must still show. A move: never below
the moved folder itself."""

import os
import random
import shutil
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import drive_sim as sim  # noqa: E402

MIB = 1 << 20


class DigestTest(unittest.TestCase):
    def setUp(self):
        if sim._LIBCRYPTO is None or sim._LZMA_CRC64 is None:
            self.skipTest("libcrypto or liblzma missing: the simulator hashes the slow way")
        self.dir = tempfile.mkdtemp(prefix="drive-sim-digest-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        sim.PREHASHED.clear()
        self.rnd = random.Random(34)

    def parts(self, sizes, sub="u1"):
        os.makedirs(os.path.join(self.dir, sub), exist_ok=True)
        paths, data = [], b""
        for i, n in enumerate(sizes):
            piece = self.rnd.randbytes(n)
            path = os.path.join(self.dir, sub, str(i + 1))
            with open(path, "wb") as f:
                f.write(piece)
            paths.append(path)
            data += piece
        return paths, data

    def test_crc64_of_joined_pieces(self):
        for la, lb in [(0, 5), (5, 0), (1, 1), (1000, 4096), (12345, MIB + 7)]:
            a, b = self.rnd.randbytes(la), self.rnd.randbytes(lb)
            with self.subTest(la=la, lb=lb):
                self.assertEqual(sim.crc64_combine(int(sim.crc64_xz(a)), int(sim.crc64_xz(b)), lb),
                                 int(sim.crc64_xz(a + b)))

    def test_pieces_give_the_whole_digest_and_every_true_claim(self):
        cases = [[0], [1], [64], [100, 200], [8 * MIB, 8 * MIB + 3], [3 * MIB] * 5 + [777], [MIB, 0, MIB]]
        for sizes in cases:
            paths, data = self.parts(sizes)
            offs = sorted({o for o in (0, 64, MIB, MIB + 64, 3 * MIB, 9 * MIB - 64, len(data) - len(data) % 64)
                           if o <= len(data)})
            true = sim.sha1_states(data, offs)
            for claims in ({}, {o: true[o] for o in offs}):
                with self.subTest(sizes=sizes, claims=len(claims)):
                    keep_path = os.path.join(self.dir, "kept")
                    with open(keep_path, "wb") as keep:
                        size, chash, crc, states = sim.digest_parts(paths, claims, keep)
                    self.assertEqual((size, chash, crc), (len(data), sim.sha1_upper(data), sim.crc64_xz(data)))
                    self.assertTrue(all(states[o] == true[o] for o in claims))
                    with open(keep_path, "rb") as f:
                        self.assertEqual(f.read(), data)

    def test_a_false_claim_shows_at_its_offset(self):
        paths, data = self.parts([2 * MIB, 2 * MIB, MIB])
        offs = [0, 2 * MIB, 4 * MIB]
        true = sim.sha1_states(data, offs)
        for bad, words in [(0, [1, 2, 3, 4, 5]), (2 * MIB, [1, 2, 3, 4, 5]), (4 * MIB, [7] * 5), (2 * MIB, [1, 2])]:
            claims = {o: true[o] for o in offs}
            claims[bad] = words
            with self.subTest(bad=bad, words=words):
                _, _, _, states = sim.digest_parts(paths, claims)
                self.assertNotEqual(states[bad], words)
                # Pieces after a false claim start wrong too; the first
                # mismatch is the false claim itself.
                self.assertEqual([o for o in offs if states[o] != claims[o]][0], bad)

    def test_parts_hashed_on_landing_are_reused_until_replaced(self):
        paths, data = self.parts([4 * MIB, 4 * MIB, 100], sub="u9")
        offs = [0, 4 * MIB, 8 * MIB]
        true = sim.sha1_states(data, offs)

        class Args:
            storage_dir = self.dir
        old_args = sim.ARGS
        sim.ARGS = Args
        self.addCleanup(setattr, sim, "ARGS", old_args)
        sim.S.reset()
        sim.S.uploads["u9"] = {"sha1_ctx": {i + 1: {"h": true[o], "part_offset": o} for i, o in enumerate(offs)}}
        threading.Thread(target=sim._prehash_loop, daemon=True).start()
        guard = time.monotonic() + 60
        while len(sim.PREHASHED) < 3:
            self.assertLess(time.monotonic(), guard, "parts were never hashed on landing")
            time.sleep(0.02)
        # A part's stored result is marked: a completion that reuses it
        # shows the mark, one that reads the part again does not.
        sim.S.uploads.clear()
        key, off, words, raw, _ = sim.PREHASHED[paths[2]]
        sim.PREHASHED[paths[2]] = (key, off, words, raw, 0)
        _, chash, crc, _ = sim.digest_parts(paths, {o: true[o] for o in offs})
        self.assertEqual(chash, sim.sha1_upper(data))
        self.assertNotEqual(crc, sim.crc64_xz(data))
        replaced = self.rnd.randbytes(100)
        tmp = paths[2] + ".new"
        with open(tmp, "wb") as f:
            f.write(replaced)
        os.replace(tmp, paths[2])
        _, chash, crc, _ = sim.digest_parts(paths, {o: true[o] for o in offs})
        self.assertEqual(chash, sim.sha1_upper(data[:8 * MIB] + replaced))
        self.assertEqual(crc, sim.crc64_xz(data[:8 * MIB] + replaced))


class MoveTest(unittest.TestCase):
    """A folder never moves below itself: the drive refuses, and the tree
    stays a tree (a cycle would make every path lookup run forever)."""

    def test_a_folder_cannot_move_into_itself_or_below_itself(self):
        a = sim.S.add("root", "a", "folder")
        b = sim.S.add(a["file_id"], "b", "folder")
        c = sim.S.add(b["file_id"], "c", "folder")
        for to in (a, b, c):
            with self.subTest(to=to["name"]):
                with self.assertRaises(sim.ApiError) as caught:
                    sim.op_move({"file_id": a["file_id"], "to_parent_file_id": to["file_id"]}, {})
                self.assertEqual(caught.exception.status, 400)
                self.assertEqual(a["parent_file_id"], "root")
        other = sim.S.add("root", "other", "folder")
        sim.op_move({"file_id": a["file_id"], "to_parent_file_id": other["file_id"]}, {})
        self.assertEqual(sim.S.ancestors(c["file_id"]), [b["file_id"], a["file_id"], other["file_id"], "root"])


class TreeTest(unittest.TestCase):
    """The tree as listings show it leaves out a file whose upload is not
    completed: it already carries its whole hash from the create, so it
    must not count as in the cloud before its bytes are."""

    def setUp(self):
        class Args:
            storage_dir = None
        old_args = sim.ARGS
        sim.ARGS = Args
        self.addCleanup(setattr, sim, "ARGS", old_args)
        sim.S.reset()

    def test_an_upload_counts_once_completed(self):
        sim.S.add("root", "kept.txt", "file", content=b"kept")
        made = sim.op_create({"parent_file_id": "root", "name": "new.txt", "type": "file", "size": 9,
                              "content_hash": "AB" * 20}, {}, proof=True)
        self.assertEqual(sorted(sim.tree("root")), ["kept.txt", "new.txt"])
        self.assertEqual(sorted(sim.tree("root", complete=True)), ["kept.txt"])
        sim.op_complete({"upload_id": made["upload_id"]}, {})
        self.assertEqual(sorted(sim.tree("root", complete=True)), ["kept.txt", "new.txt"])
        self.assertEqual(sim.tree("root", complete=True)["new.txt"]["content_hash"], "AB" * 20)


class RevisionTest(unittest.TestCase):
    """A new revision of a file goes on top of the one its writer knew: when
    another revision came in between, creating or completing the upload is
    refused (412, "PreconditionFailed"), and the other revision stays."""

    def setUp(self):
        class Args:
            storage_dir = None
        old_args = sim.ARGS
        sim.ARGS = Args
        self.addCleanup(setattr, sim, "ARGS", old_args)
        sim.S.reset()
        self.f = sim.S.add("root", "f.txt", "file", content=b"synced")
        self.synced = self.f["revision_id"]

    def create(self, last, content_hash="AB" * 20, size=9):
        body = {"parent_file_id": "root", "name": "f.txt", "type": "file", "size": size,
                "file_id": self.f["file_id"], "check_name_mode": "refuse", "content_hash": content_hash}
        if last is not None:
            body["last_revision_id"] = last
        return sim.op_create(body, {}, proof=True)

    def complete(self, made, last=None):
        body = {"upload_id": made["upload_id"]}
        if last is not None:
            body["last_revision_id"] = last
        return sim.op_complete(body, {})

    def other_device_edits(self):
        made = self.create(self.synced, "CD" * 20)
        return self.complete(made)["revision_id"]

    def refused(self, call):
        with self.assertRaises(sim.ApiError) as caught:
            call()
        self.assertEqual((caught.exception.status, caught.exception.code), (412, "PreconditionFailed"))

    def test_an_upload_on_top_of_the_current_revision_lands(self):
        for last_at in ("create", "complete", "both"):
            with self.subTest(last_at=last_at):
                self.setUp()
                made = self.create(self.synced if last_at != "complete" else None)
                done = self.complete(made, self.synced if last_at != "create" else None)
                self.assertEqual(done["revision_id"], made["revision_id"])
                self.assertNotEqual(done["revision_id"], self.synced)
                self.assertEqual(self.f["content_hash"], "AB" * 20)

    def test_a_create_on_top_of_an_older_revision_is_refused(self):
        other = self.other_device_edits()
        self.refused(lambda: self.create(self.synced))
        # Also when its content is one the drive holds already.
        self.refused(lambda: self.create(self.synced, "CD" * 20))
        self.assertEqual((self.f["revision_id"], self.f["content_hash"]), (other, "CD" * 20))
        # Named with the current revision, it goes on.
        self.create(other)

    def test_a_completion_after_another_revision_landed_is_refused(self):
        for last_at in ("create", "complete"):
            with self.subTest(last_at=last_at):
                self.setUp()
                mine = self.create(self.synced if last_at == "create" else None)
                other = self.other_device_edits()
                self.refused(lambda: self.complete(mine, self.synced if last_at == "complete" else None))
                self.assertEqual((self.f["revision_id"], self.f["content_hash"]), (other, "CD" * 20))

    def test_without_a_revision_the_last_upload_wins(self):
        mine = self.create(None)
        self.other_device_edits()
        self.complete(mine)
        self.assertEqual(self.f["content_hash"], "AB" * 20)

    def test_a_revision_of_known_content_stays_one_file(self):
        known = sim.S.add("root", "g.txt", "file", content=b"known")
        made = self.create(self.synced, known["content_hash"], known["size"])
        self.assertTrue(made["rapid_upload"])
        self.assertEqual(made["file_id"], self.f["file_id"])
        self.assertEqual([c["name"] for c in sim.S.children("root")], ["f.txt", "g.txt"])
        self.assertEqual(self.f["content_hash"], known["content_hash"])
        self.assertNotEqual(self.f["revision_id"], self.synced)

    def test_known_content_sent_over_an_unfinished_upload_finishes_it(self):
        # An upload cut short before its parts were in, sent again once the
        # file holds content the drive knows (here: none at all): the rapid
        # answer is the whole upload, so the file must be listed whole.
        pending = sim.op_create({"parent_file_id": "root", "name": "p.bin", "type": "file", "size": 9,
                                 "content_hash": "AB" * 20}, {}, proof=True)
        self.assertFalse(pending["rapid_upload"])
        self.assertNotIn("p.bin", sim.tree("root", complete=True))
        empty = sim.S.add("root", "empty.bin", "file", content=b"")
        made = sim.op_create({"parent_file_id": "root", "name": "p.bin", "type": "file", "size": 0,
                              "file_id": pending["file_id"], "check_name_mode": "refuse",
                              "content_hash": empty["content_hash"]}, {}, proof=True)
        self.assertTrue(made["rapid_upload"])
        self.assertEqual(made["file_id"], pending["file_id"])
        listed = sim.tree("root", complete=True)
        self.assertEqual(listed["p.bin"]["content_hash"], empty["content_hash"])
        self.assertEqual(sim.S.files[pending["file_id"]]["size"], 0)

if __name__ == "__main__":
    unittest.main()
