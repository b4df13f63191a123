"""Offloads and their hash lists, in process, on real media made at test time."""

import os
import shutil
import tempfile
import unittest
from pathlib import Path
from unittest import mock

import support
from station import copier, digests, hashlist, jobs, offload, store


def new_job():
    return jobs.Job(id=1, kind="offload", title="test")


class OffloadTest(unittest.TestCase):
    def setUp(self):
        self.tmp = Path(tempfile.mkdtemp(prefix="quenmar-offload-"))
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.addCleanup(support.validate_histories, self, self.tmp)
        self.card = support.make_card(self.tmp / "cards")
        self.dest1 = self.tmp / "drive1"
        self.dest2 = self.tmp / "drive2"
        self.dest1.mkdir()
        self.dest2.mkdir()
        db = self.tmp / "data" / "vorlane.db"
        store.prove_database(str(db))
        self.store = store.Store(str(db))
        self.creator = hashlist.Creator(tool="Quenmar", version="0.1.0", author="Test Operator")

    def offload(self, destinations=None, hash_format=offload.DEFAULT_HASH):
        source, roots = offload.plan(str(self.card), [str(d) for d in destinations or (self.dest1, self.dest2)])
        offload_id = offload.create(self.store, source, roots, hash_format)
        clips = []
        try:
            offload.run(self.store, new_job(), offload_id, self.creator, on_clip=clips.append)
        except jobs.JobFailed:
            pass
        return offload_id, roots, clips

    def test_two_destinations_verified_with_a_history_that_lists_every_file(self):
        before = support.snapshot(self.card)
        offload_id, roots, clips = self.offload()
        self.assertEqual(support.snapshot(self.card), before, "the source was changed")
        record = offload.summary(self.store, offload_id)
        self.assertEqual((record["state"], record["files_done"], record["files_failed"]), ("done", 6, 0))
        self.assertEqual(len(clips), 5)  # the sidecar XML is copied but is not a clip
        for root in roots:
            copied = support.snapshot(root)
            history = {k: v for k, v in copied.items() if not k.startswith("ascmhl")}
            self.assertEqual({k: v[2] for k, v in history.items()}, {k: v[2] for k, v in before.items()})
            # Modification times carried over, so the copy looks like the card.
            self.assertEqual({k: v[1] for k, v in history.items()}, {k: v[1] for k, v in before.items()})
            self.assertFalse([k for k in copied if k.endswith(copier.PARTIAL_SUFFIX)])

            chain = hashlist.read_chain(root)
            self.assertEqual(len(chain), 1)
            self.assertEqual(hashlist.verify_chain(root), [])
            manifest = Path(root) / "ascmhl" / chain[0][1]
            self.assertRegex(chain[0][1], r"^0001_A001_\d{4}-\d\d-\d\d_\d{6}Z\.mhl$")
            listed = {rel: (size, hashes) for rel, size, hashes in hashlist.read_manifest(manifest)}
            self.assertEqual(set(listed), set(before))
            for rel, (size, hashes) in listed.items():
                self.assertEqual(size, before[rel][0])
                self.assertEqual(hashes[offload.DEFAULT_HASH], (digests.new(offload.DEFAULT_HASH, before[rel][2]).hexdigest(), "original"))
            support.assert_history_valid(self, root)
        copies = self.store.query("SELECT path, state FROM copies")
        self.assertEqual(len(copies), 10)
        self.assertTrue(all(c["state"] == "ok" for c in copies))

    def test_every_hash_format_this_machine_has_verifies_and_lists_its_own_values(self):
        before = support.snapshot(self.card)
        for position, fmt in enumerate(digests.available()):
            with self.subTest(fmt=fmt):
                drive = self.tmp / f"drive-{fmt}"
                drive.mkdir()
                offload_id, roots, _ = self.offload([drive], fmt)
                self.assertEqual(offload.summary(self.store, offload_id)["state"], "done")
                manifest = Path(roots[0]) / "ascmhl" / hashlist.read_chain(roots[0])[0][1]
                listed = {rel: hashes for rel, _, hashes in hashlist.read_manifest(manifest)}
                self.assertEqual(set(listed), set(before))
                for rel, hashes in listed.items():
                    self.assertEqual(list(hashes), [fmt])
                    self.assertEqual(hashes[fmt][0], digests.new(fmt, before[rel][2]).hexdigest())
                support.assert_history_valid(self, roots[0])

    def test_a_second_format_is_computed_from_the_same_reads_and_listed_in_the_standards_order(self):
        before = support.snapshot(self.card)
        self.store.set_settings({"hash_format": "xxh128", "second_hash_format": "md5"})
        source, roots = offload.plan(str(self.card), [str(self.dest1)])
        offload_id = offload.create(self.store, source, roots)
        # A change of Settings later does not change the formats of an offload already made.
        self.store.set_settings({"hash_format": "sha1", "second_hash_format": ""})
        offload.run(self.store, new_job(), offload_id, self.creator)
        record = offload.summary(self.store, offload_id)
        self.assertEqual((record["hash_format"], record["extra_formats"]), ("xxh128", ["md5"]))
        manifest = Path(roots[0]) / "ascmhl" / hashlist.read_chain(roots[0])[0][1]
        for rel, _size, hashes in hashlist.read_manifest(manifest):
            self.assertEqual(list(hashes), ["md5", "xxh128"])
            for fmt in ("md5", "xxh128"):
                self.assertEqual(hashes[fmt], (digests.new(fmt, before[rel][2]).hexdigest(), "original"))
        support.assert_history_valid(self, roots[0])

    def test_folder_names_from_a_template_keep_two_cards_of_one_name_apart(self):
        other = support.make_card(self.tmp / "other-cards", files=("SOUND01.wav",))  # also named A001
        naming = ("{project}/{date}_{day}/{camera}/{card}", "Night Shoot", "Day 3")
        day = __import__("datetime").date.today().isoformat()
        placed = []
        for card in (self.card, other):
            source, roots = offload.plan(str(card), [str(self.dest1)], naming)
            offload_id = offload.create(self.store, source, roots)
            offload.run(self.store, new_job(), offload_id, self.creator)
            self.assertEqual(offload.summary(self.store, offload_id)["state"], "done")
            placed.append(roots[0])
        folder = self.dest1 / "Night Shoot" / f"{day}_Day 3" / "A"
        self.assertEqual(placed, [str(folder / "A001"), str(folder / "A001_2")])
        self.assertTrue((folder / "A001_2" / "SOUND01.wav").is_file())
        self.assertFalse((folder / "A001_2" / "CLIPS" / "A001C001.mov").exists())
        for root in placed:
            support.assert_history_valid(self, root)

    def test_folder_name_templates_that_cannot_work_are_refused(self):
        from station import offload_options
        cases = [("{card}/../x", "inside the destination"), ("{date}", "needs {card} or {roll}"),
                 ("{card}_{lens}", "not {lens}"), ("{card", "cannot be read"), ("", "at most 200")]
        for template, message in cases:
            with self.subTest(template=template):
                with self.assertRaises(offload_options.OptionError) as caught:
                    offload_options.validated({"folder_template": template})
                self.assertIn(message, str(caught.exception))
        self.assertEqual(offload_options.folder_name("{roll}/{card}", offload_options.card_fields("A001_C002.x/y")),
                         "A001/A001_C002.x_y")

    def test_a_second_offload_adds_a_generation_and_a_changed_manifest_is_found(self):
        _id, roots, first_clips = self.offload([self.dest1])
        # The card's times shift (another reader's time zone): the files are not taken
        # as known by size and time; read again, they match the history.
        for f in offload.scan(str(self.card)):
            path = self.card / f.rel_path
            os.utime(path, ns=(f.mtime_ns + 3600 * 10**9, f.mtime_ns + 3600 * 10**9))
        _id2, _, clips = self.offload([self.dest1])
        chain = hashlist.read_chain(roots[0])
        self.assertEqual([n for n, _, _ in chain], [1, 2])
        second = hashlist.read_manifest(Path(roots[0]) / "ascmhl" / chain[1][1])
        self.assertEqual(len(second), 6)
        self.assertTrue(all(h[offload.DEFAULT_HASH][1] == "verified" for _, _, h in second))
        self.assertEqual(sorted(clips), sorted(first_clips))  # the same clips, no new rows
        first = Path(roots[0]) / "ascmhl" / chain[0][1]
        first.write_bytes(first.read_bytes().replace(b"Quenmar", b"Quenmaz"))
        self.assertEqual(len(hashlist.verify_chain(roots[0])), 1)

    def test_the_same_card_again_copies_nothing_and_keeps_one_library_row_per_clip(self):
        first_id, roots, _ = self.offload()
        rated = self.store.one("SELECT id FROM clips WHERE name = 'A001C001.mov'")["id"]
        with self.store.transaction() as conn:
            conn.execute("UPDATE clips SET rating = 4, note = 'keeper', mark_in = 0.5 WHERE id = ?", (rated,))
        before = {root: support.snapshot(root) for root in roots}
        (self.card / "CLIPS" / "A001C004.mov").write_bytes(os.urandom(1000))  # shot since
        offload_id, again, clips = self.offload()
        self.assertEqual(again, roots)
        record = offload.summary(self.store, offload_id)
        self.assertEqual((record["state"], record["files_done"]), ("done", 7))
        self.assertEqual([(d["verified"], d["skipped"]) for d in record["destinations"]], [(7, 6), (7, 6)])
        for root in roots:
            after = support.snapshot(root)
            # Nothing known was written again; the new clip came with a second generation.
            unchanged = [k for k in before[root] if k != "ascmhl/ascmhl_chain.xml"]
            self.assertEqual({k: after[k] for k in unchanged}, {k: before[root][k] for k in unchanged})
            self.assertEqual(sorted(set(after) - set(before[root])),
                             sorted(["CLIPS/A001C004.mov", "ascmhl/" + hashlist.read_chain(root)[1][1]]))
            listed = hashlist.read_manifest(Path(root) / "ascmhl" / hashlist.read_chain(root)[1][1])
            self.assertEqual([rel for rel, _, _ in listed], ["CLIPS/A001C004.mov"])
            support.assert_history_valid(self, root)
        said = {r["rel_path"]: r["message"] for r in self.store.query(
            "SELECT rel_path, message FROM offload_copies WHERE offload_id = ? AND position = 0", (offload_id,))}
        self.assertEqual(len(said), 7)
        self.assertEqual(said["CLIPS/A001C004.mov"], "")
        self.assertTrue(all(m == offload.ALREADY_THERE for rel, m in said.items() if rel != "CLIPS/A001C004.mov"))
        rows = self.store.query("SELECT name, COUNT(*) AS n FROM clips GROUP BY name")
        self.assertEqual({r["name"]: r["n"] for r in rows}, {n: 1 for n in (
            "A001C001.mov", "A001C002.mxf", "A001C004.mov", "B001C003.mov", "SOUND01.wav", "STILL01.jpg")})
        self.assertEqual(tuple(self.store.one("SELECT rating, note, mark_in FROM clips WHERE id = ?", (rated,))),
                         (4, "keeper", 0.5))
        self.assertEqual(len(clips), 1)

    def test_cascading_reads_the_card_once_and_proves_every_copy_against_its_hash(self):
        dest3 = self.tmp / "drive3"
        dest3.mkdir()
        source, roots = offload.plan(str(self.card), [str(d) for d in (self.dest1, self.dest2, dest3)])
        offload_id = offload.create(self.store, source, roots, cascade=True)
        read_from = []
        copy_out = offload.copy_out
        spoiled = Path(roots[0]) / "CLIPS" / "A001C002.mxf"

        def watched(src, finals, *args, **kwargs):
            read_from.append((os.path.relpath(src, self.tmp), len(finals)))
            if src == str(spoiled):  # the first copy changes after it was proved
                data = bytearray(spoiled.read_bytes())
                data[10] ^= 1
                spoiled.write_bytes(bytes(data))
            return copy_out(src, finals, *args, **kwargs)

        with mock.patch.object(offload, "copy_out", watched):
            try:
                offload.run(self.store, new_job(), offload_id, self.creator)
            except jobs.JobFailed:
                pass
        files = [f.rel_path for f in offload.scan(str(self.card))]
        self.assertEqual(read_from, [(f"cards/A001/{f}", 1) for f in files] +
                         [(f"drive1/A001/{f}", 2) for f in files])
        record = offload.summary(self.store, offload_id)
        self.assertEqual([(f["rel_path"], f["message"]) for f in record["failures"]],
                         [("CLIPS/A001C002.mxf", "Not counted: the first copy no longer matches the card's hash.")] * 2)
        self.assertEqual([d["verified"] for d in record["destinations"]], [6, 5, 5])
        for root in roots[1:]:
            self.assertFalse((Path(root) / "CLIPS" / "A001C002.mxf").exists())
            for rel in files:
                if rel != "CLIPS/A001C002.mxf":
                    self.assertEqual((Path(root) / rel).read_bytes(), (self.card / rel).read_bytes())
        for root in roots:
            support.assert_history_valid(self, root)

    def test_a_chain_that_cannot_be_written_leaves_no_manifest_and_no_number_is_used_twice(self):
        write_whole = hashlist.files.write_whole

        def full_drive(path, data, *args):
            if os.path.basename(path) == hashlist.CHAIN_FILE and str(self.dest2) in path:
                write_whole(path + ".probe", b"")  # a temporary file, then the drive is full
                os.unlink(path + ".probe")
                raise OSError(28, "No space left on device")
            return write_whole(path, data, *args)

        with mock.patch.object(hashlist.files, "write_whole", full_drive):
            offload_id, roots, _ = self.offload()
        record = offload.summary(self.store, offload_id)
        self.assertEqual([d["state"] for d in record["destinations"]], ["ok", "no_history"])
        self.assertIn("No space left on device", record["destinations"][1]["message"])
        self.assertEqual(os.listdir(Path(roots[1]) / "ascmhl"), [])
        offload.reopen(self.store, offload_id)
        offload.run(self.store, new_job(), offload_id, self.creator)
        self.assertEqual([n for n, _, _ in hashlist.read_chain(roots[1])], [1])
        self.assertEqual([n for n, _, _ in hashlist.read_chain(roots[0])], [1])
        support.assert_history_valid(self, roots[1])
        # A manifest left by something else under the next number is never overwritten.
        stray = Path(roots[1]) / "ascmhl" / "0002_A001_elsewhere.mhl"
        stray.write_bytes(b"not ours")
        entry = hashlist.Entry("x", 1, 0, {"md5": "0" * 32}, "original", __import__("datetime").datetime.now())
        written = hashlist.write_generation(roots[1], [entry], self.creator)
        self.assertTrue(os.path.basename(written).startswith("0003_"))
        self.assertEqual(stray.read_bytes(), b"not ours")
        stray.unlink()

    def test_a_copy_that_reads_back_wrong_is_caught_and_not_counted(self):
        put_on_drive = copier.put_on_drive

        def corrupt_second_drive(out, start, end, whole=False):
            # The drive spoils a byte of one copy after it was written, before it is read back.
            put_on_drive(out, start, end, whole)
            if str(self.dest2) in out.name and out.name.endswith("A001C002.mxf" + copier.PARTIAL_SUFFIX) \
                    and start <= 1000 < end:
                with open(out.name, "r+b") as f:
                    f.seek(1000)
                    byte = f.read(1)
                    f.seek(1000)
                    f.write(bytes([byte[0] ^ 0xFF]))
                    f.flush()
                    os.fsync(f.fileno())

        with mock.patch.object(copier, "put_on_drive", corrupt_second_drive):
            offload_id, roots, clips = self.offload()
        record = offload.summary(self.store, offload_id)
        self.assertEqual((record["state"], record["files_done"], record["files_failed"]), ("failed", 5, 1))
        self.assertEqual(record["failures"][0]["rel_path"], "CLIPS/A001C002.mxf")
        self.assertIn("does not match", record["failures"][0]["message"])
        # The good copy on the first drive counts there; the spoiled one never reached
        # its final name on the second, and no partial file is left on either.
        self.assertEqual(len(clips), 5)
        copies = [r["path"] for r in self.store.query(
            "SELECT p.path FROM copies p JOIN clips c ON c.id = p.clip_id WHERE c.name = 'A001C002.mxf'")]
        self.assertEqual(copies, [str(Path(roots[0]) / "CLIPS" / "A001C002.mxf")])
        for root, kept in zip(roots, (True, False)):
            self.assertEqual((Path(root) / "CLIPS" / "A001C002.mxf").exists(), kept)
            self.assertFalse(list(Path(root).rglob("*" + copier.PARTIAL_SUFFIX)))
            listed = [rel for rel, _, _ in hashlist.read_manifest(
                Path(root) / "ascmhl" / hashlist.read_chain(root)[0][1])]
            self.assertEqual("CLIPS/A001C002.mxf" in listed, kept)
            self.assertEqual(len(listed), 6 if kept else 5)

    def test_a_long_copy_is_proved_as_it_is_written_and_a_bad_segment_is_caught(self):
        name = "A001C009.mov"
        (self.card / "CLIPS" / name).write_bytes(os.urandom(5 * copier.CHUNK + 123))
        spoiled_at = 2 * copier.CHUNK + 10
        put_on_drive = copier.put_on_drive
        for ranged in (True, False):
            with self.subTest(ranged=ranged):
                ranges = []
                drives = [self.tmp / f"ranged-{ranged}-{i}" for i in (1, 2)]
                for drive in drives:
                    drive.mkdir()

                def spoil_one_segment(out, start, end, whole=False):
                    put_on_drive(out, start, end, whole)
                    if out.name.endswith(name + copier.PARTIAL_SUFFIX) and str(drives[0]) in out.name:
                        ranges.append((start, end, whole))
                        if start <= spoiled_at < end:
                            with open(out.name, "r+b") as f:
                                f.seek(spoiled_at)
                                byte = f.read(1)[0]
                                f.seek(spoiled_at)  # the read moved on by one
                                f.write(bytes([byte ^ 0xFF]))

                with mock.patch.object(copier, "SEGMENT", copier.CHUNK), \
                        mock.patch.object(copier, "put_on_drive", spoil_one_segment), \
                        mock.patch.object(copier, "_sync_file_range", copier._sync_file_range if ranged else None):
                    offload_id, roots, _ = self.offload(drives)
                record = offload.summary(self.store, offload_id)
                self.assertEqual([f["rel_path"] for f in record["failures"]], [f"CLIPS/{name}"])
                self.assertIn(f"the copy in {roots[0]}/CLIPS does not match", record["failures"][0]["message"])
                for root, kept in zip(roots, (False, True)):
                    self.assertEqual((Path(root) / "CLIPS" / name).exists(), kept)
                    self.assertFalse(list(Path(root).rglob("*" + copier.PARTIAL_SUFFIX)))
                # Ranged: the copy went to the drive a segment at a time, in order, the
                # last range with the whole file; otherwise once, whole.
                size, step = 5 * copier.CHUNK + 123, copier.CHUNK
                if ranged and copier._sync_file_range is not None:
                    expected = [(a, a + step, False) for a in range(0, size - step, step)] + [(5 * step, size, True)]
                else:
                    expected = [(0, size, True)]
                self.assertEqual(ranges, expected)

    def test_an_existing_different_file_is_never_overwritten(self):
        # A file of the card's name and size but other content, in the card's folder.
        target = self.dest1 / "A001" / "CLIPS"
        target.mkdir(parents=True)
        other = b"someone else's file".ljust((self.card / "CLIPS" / "A001C001.mov").stat().st_size, b"!")
        (target / "A001C001.mov").write_bytes(other)
        offload_id, roots, _ = self.offload()
        self.assertEqual(roots[0], str(self.dest1 / "A001"))
        self.assertEqual((target / "A001C001.mov").read_bytes(), other)
        record = offload.summary(self.store, offload_id)
        self.assertEqual([f["rel_path"] for f in record["failures"]], ["CLIPS/A001C001.mov"])
        self.assertIn("already exists", record["failures"][0]["message"])

    def test_a_folder_name_taken_by_other_content_is_followed_by_the_next_free_one(self):
        (self.dest1 / "A001" / "CLIPS").mkdir(parents=True)
        (self.dest1 / "A001" / "CLIPS" / "B002C001.mov").write_bytes(b"another card's clip")
        (self.dest1 / "A001_2").mkdir()
        (self.dest1 / "A001_2" / "notes.txt").write_text("not from this card")
        offload_id, roots, _ = self.offload()
        self.assertEqual(roots, [str(self.dest1 / "A001_3"), str(self.dest2 / "A001")])
        self.assertEqual(offload.summary(self.store, offload_id)["state"], "done")
        self.assertEqual(os.listdir(self.dest1 / "A001_2"), ["notes.txt"])
        # The same card again finds its own folders and adds nothing new.
        _, again, _ = self.offload()
        self.assertEqual(again, roots)

    def test_links_on_the_card_are_not_followed(self):
        secret = self.tmp / "secret.txt"
        secret.write_text("not footage")
        os.symlink(secret, self.card / "link.txt")
        os.symlink(self.tmp, self.card / "linkdir")
        names = [f.rel_path for f in offload.scan(str(self.card))]
        self.assertNotIn("link.txt", names)
        self.assertFalse([n for n in names if n.startswith("linkdir")])

    def test_plans_that_cannot_work_are_refused(self):
        (self.card / "inside").mkdir()
        cases = [
            ("", [str(self.dest1)], "Choose a card"),
            (str(self.tmp / "missing"), [str(self.dest1)], "not a folder"),
            (str(self.card), [], "at least one destination"),
            (str(self.card), [str(self.dest1), str(self.dest2)] + [str(self.tmp)] * 3, "at most 4"),
            (str(self.card), [str(self.card.parent)], "overlaps the source"),
            (str(self.card), [str(self.tmp / "nowhere")], "is not a folder"),
            (str(self.card), [str(self.card / "inside")], "overlaps the source"),
            (str(self.card), [str(self.dest1), str(self.dest1) + "/"], "same folder"),
        ]
        for source, destinations, message in cases:
            with self.subTest(source=source, destinations=destinations):
                with self.assertRaises(offload.OffloadError) as caught:
                    offload.plan(source, destinations)
                self.assertIn(message, str(caught.exception))


class EarlierRecordsTest(unittest.TestCase):
    def test_offloads_recorded_before_destinations_had_volumes_keep_their_verified_copies(self):
        tmp = Path(tempfile.mkdtemp(prefix="quenmar-records-"))
        self.addCleanup(shutil.rmtree, tmp, True)
        db = tmp / "vorlane.db"
        conn = support.database_at(db, 2)
        conn.executescript(
            "INSERT INTO offloads (id, source_path, source_name, hash_format, state, files_total) "
            "VALUES (1, '/cards/A001', 'A001', 'xxh64', 'done', 2);"
            "INSERT INTO offload_destinations VALUES (1, 0, '/d1/A001'), (1, 1, '/d2/A001');"
            "INSERT INTO offload_files (offload_id, rel_path, size, mtime_ns, hash, state) VALUES "
            "(1, 'a.mov', 1, 0, 'aa', 'verified'), (1, 'b.mov', 1, 0, NULL, 'failed');")
        conn.close()
        store.prove_database(str(db))
        s = store.Store(str(db))
        record = offload.summary(s, 1)
        self.assertEqual([(d["folder"], d["state"], d["verified"]) for d in record["destinations"]],
                         [("/d1", "ok", 1), ("/d2", "ok", 1)])
        self.assertEqual(record["extra_formats"], [])
        # Without a volume on record, each destination counts as one; b.mov is on none.
        self.assertEqual(record["safety"]["text"],
                         "Not safe to format: 1 of 2 files are proved on fewer than 2 destinations.")


class CardSafetyRecordsTest(unittest.TestCase):
    """Whether a card is safe to format, from records of an offload proved on two drives.
    A card of one file per frame holds tens of thousands of files, and the console asks
    on every refresh and for every card on a Library page."""

    def recorded_offload(self, files):
        tmp = Path(tempfile.mkdtemp(prefix="quenmar-card-safety-"))
        self.addCleanup(shutil.rmtree, tmp, True)
        db = str(tmp / "vorlane.db")
        store.prove_database(db)
        st = store.Store(db)
        with st.transaction() as conn:
            conn.execute("INSERT INTO offloads (id, source_path, source_name, hash_format, files_total) "
                         "VALUES (1, '/cards/A001', 'A001', 'xxh128', ?)", (files,))
            conn.executemany("INSERT INTO offload_destinations (offload_id, position, root, folder, fs_id) "
                             "VALUES (1, ?, ?, ?, ?)", [(p, f"/d{p}/A001", f"/d{p}", f"fs/{p}") for p in (0, 1)])
            conn.executemany("INSERT INTO offload_files (offload_id, rel_path, size, mtime_ns, hash, state) "
                             "VALUES (1, ?, 1, 1, ?, 'verified')", [(f"F{i:06}.dng", f"h{i}") for i in range(files)])
            conn.executemany("INSERT INTO offload_copies (offload_id, position, rel_path, state, hash) "
                             "VALUES (1, ?, ?, 'verified', ?)",
                             [(p, f"F{i:06}.dng", f"h{i}") for i in range(files) for p in (0, 1)])
        return st

    def steps_of(self, st, work):
        """The database's steps (in hundreds) that `work()` takes on this thread's connection."""
        steps = [0]

        def count():
            steps[0] += 1
        st.connection().set_progress_handler(count, 100)
        try:
            work()
        finally:
            st.connection().set_progress_handler(None, 100)
        return steps[0]

    def steps_of_summary(self, files):
        st = self.recorded_offload(files)
        record = []
        steps = self.steps_of(st, lambda: record.append(offload.summary(st, 1)))
        self.assertEqual(record[0]["safety"]["text"], "Safe to format: every file is proved on 2 destinations.")
        return steps

    def test_the_work_of_an_offloads_summary_grows_with_the_files_of_its_card(self):
        # The database's own count of steps, not a time: four times the files may take
        # about four times the steps, never sixteen.
        small, large = self.steps_of_summary(1000), self.steps_of_summary(4000)
        self.assertLess(large, 6 * small, (small, large))

    def test_what_is_kept_is_worked_out_again_after_every_change_that_decides_it(self):
        st = self.recorded_offload(5)
        one_copy = "WHERE position = 1 AND rel_path = 'F000003.dng'"
        changes = [  # (what changes, SQL or settings, whether the card is then safe)
            ("a copy found damaged", f"UPDATE offload_copies SET state = 'failed' {one_copy}", False),
            ("proved again", f"UPDATE offload_copies SET state = 'verified' {one_copy}", True),
            ("both drives one volume", "UPDATE offload_destinations SET fs_id = 'fs/0' WHERE position = 1", False),
            ("two volumes again", "UPDATE offload_destinations SET fs_id = 'fs/1' WHERE position = 1", True),
            ("more copies asked for", {"copies_to_format": "3"}, False),
            ("two asked for again", {"copies_to_format": "2"}, True),
            ("a copy of another content", f"UPDATE offload_copies SET hash = 'other' {one_copy}", False),
            ("its content again", f"UPDATE offload_copies SET hash = 'h3' {one_copy}", True),
            ("a copy's record gone", f"DELETE FROM offload_copies {one_copy}", False),
            ("a later offload proves it", "INSERT INTO offloads (id, source_path, source_name, hash_format) "
             "VALUES (2, '/cards/A001', 'A001', 'xxh128'); INSERT INTO offload_destinations (offload_id, position, "
             "root, folder, fs_id) VALUES (2, 0, '/d2/A001', '/d2', 'fs/2'); INSERT INTO offload_copies "
             "(offload_id, position, rel_path, state, hash) VALUES (2, 0, 'F000003.dng', 'verified', 'h3')", True),
            ("the card counted with one more file", "UPDATE offloads SET files_total = 6 WHERE id = 1", False),
        ]
        self.assertTrue(offload.known_card_safety(st, 1)["safe"])
        for what, change, safe in changes:
            if isinstance(change, dict):
                st.set_settings(change)
            else:
                st.connection().executescript(change)
            known = offload.known_card_safety(st, 1)
            self.assertEqual(known, offload.card_safety(st, 1), what)
            self.assertEqual(known["safe"], safe, what)

    def test_an_answer_is_kept_while_nothing_it_depends_on_changes(self):
        st = self.recorded_offload(2000)
        fresh = self.steps_of(st, lambda: offload.card_safety(st, 1))
        offload.known_card_safety(st, 1)
        kept = self.steps_of(st, lambda: offload.known_card_safety(st, 1))
        self.assertLess(kept * 20, fresh, (kept, fresh))


class ProgressTest(unittest.TestCase):
    def test_progress_counts_bytes_proved_and_gives_a_time_left_only_once_a_rate_is_measured(self):
        job = new_job()
        clock = [100.0]
        with mock.patch.object(copier.time, "monotonic", lambda: clock[0]):
            meter = copier.Meter(job, files_total=2, bytes_total=1000)
            clock[0] += 0.5
            meter.add(400)
            p = job.progress
            self.assertEqual((p["bytes_done"], p["bytes_proved"], p["files_done"], p["eta"]), (400, 0, 0, None))
            self.assertEqual(p["rate"], 800)
            meter.proved(400)
            clock[0] += copier.Meter.SETTLE_SECONDS
            meter.add(100)
            # 500 bytes read in 2.5 s: 200 B/s; 600 bytes not yet proved.
            self.assertEqual((p["bytes_proved"], p["files_done"], p["rate"], p["eta"]), (400, 1, 200, 3.0))
            meter.skip(500, proved=False)
            self.assertEqual((p["bytes_done"], p["bytes_proved"]), (1000, 400))


@unittest.skipUnless("xxh64" in digests.available(), "the xxHash library is not installed")
class Xxh64Test(unittest.TestCase):
    def test_known_values(self):
        self.assertEqual(digests.new("xxh64").hexdigest(), "ef46db3751d8e999")
        self.assertEqual(digests.new("xxh64", b"abc").hexdigest(), "44bc2cf5ad770999")

    def test_pieces_of_any_size_and_kind_give_the_hash_of_the_whole(self):
        data = os.urandom(3 * 1024 * 1024 + 7)
        whole = digests.new("xxh64", data).hexdigest()
        buffer = bytearray(data)
        view = memoryview(buffer)
        pieces = digests.new("xxh64")
        for start, end in ((0, 1), (1, 31), (31, 1024 * 1024 + 5), (1024 * 1024 + 5, len(data))):
            # Slices of a writable buffer (as a copy hashes) and read-only bytes alike.
            pieces.update(view[start:end] if start % 2 else data[start:end])
        self.assertEqual(pieces.hexdigest(), whole)
        self.assertNotEqual(digests.new("xxh64", data[:-1]).hexdigest(), whole)

    def test_unknown_formats_are_refused(self):
        with self.assertRaises(ValueError):
            digests.new("crc32")


if __name__ == "__main__":
    unittest.main()
