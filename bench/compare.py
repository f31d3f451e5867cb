#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Runs murvel-cli, the floors and the peers side by side on one workload and prints ratios.

Started by bench/run, which builds the programs first. Every measured figure is one process,
or one loop of processes, timed from here: wall time from start to exit, CPU time (user +
system) from wait4's rusage; peak resident size from /usr/bin/time. The tools take turns
within every round, each round starting with the next tool, and a ratio is taken within its
round.
"""

import argparse
import contextlib
import hashlib
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path

MODES = {
    # song seconds, songs per kind, check files, counted seconds, songs of the card repaired side by
    # side and their seconds, seconds of the long songs for peak memory, songs of the whole-stream
    # check and their length in check files, rounds
    "full": dict(seconds=180, per_kind=1, check_files=2000, counted=10, card_songs=16, card_seconds=30,
                 long_seconds=(120, 1200, 7200), thorough_songs=200, thorough_repeats=90, rounds=5),
    "short": dict(seconds=2, per_kind=1, check_files=60, counted=0.5, card_songs=4, card_seconds=2,
                  long_seconds=(2, 6, 20), thorough_songs=20, thorough_repeats=5, rounds=2),
}

# The long songs last: they take longest.
PARTS = ("reencoding", "fidelity", "check", "thorough", "jobs", "instructions", "memory")

SAMPLE = 20  # the slow loops run on every SAMPLE-th file of the check card


@dataclass
class Sample:
    wall: float = 0.0
    cpu: float = 0.0
    system: float = 0.0


@dataclass
class Song:
    name: str
    song: Path
    pcm: Path
    rate: int
    channels: int
    bitrate: int


@dataclass
class Tool:
    name: str
    commands: callable          # () -> list of argv lists, run one after the other
    prepare: callable = None    # untimed, before every run
    check: callable = None      # untimed, after the first run: raises when the output is wrong
    scale: float = 1.0          # a loop over every n-th file stands for the whole card: n
    inner: bool = False         # its wall time is the one it prints, of its work alone
    samples: list = field(default_factory=list)


class BenchError(Exception):
    pass


def run_one(argv, out=subprocess.DEVNULL):
    """Runs one process to its end, its output thrown away (or to `out`); its rusage, from wait4."""
    with tempfile.TemporaryFile() as err:
        proc = subprocess.Popen([str(a) for a in argv], stdin=subprocess.DEVNULL,
                                stdout=out, stderr=err)
        _, status, usage = os.wait4(proc.pid, 0)
        proc.returncode = os.waitstatus_to_exitcode(status)
        if proc.returncode != 0:
            err.seek(0)
            raise BenchError(f"{' '.join(map(str, argv))} exited with {proc.returncode}: "
                             f"{err.read().decode(errors='replace')[-800:]}")
        return usage


def measure(tool):
    if tool.prepare:
        tool.prepare()
    sample = Sample()
    start = time.perf_counter()
    inner = 0.0
    for argv in tool.commands():
        with tempfile.TemporaryFile() as out:
            usage = run_one(argv, out if tool.inner else subprocess.DEVNULL)
            out.seek(0)
            inner += float(out.read().split()[-1]) if tool.inner else 0.0
        sample.cpu += usage.ru_utime + usage.ru_stime
        sample.system += usage.ru_stime
    sample.wall = inner if tool.inner else time.perf_counter() - start
    sample.wall *= tool.scale
    sample.cpu *= tool.scale
    sample.system *= tool.scale
    if tool.check and not tool.samples:
        tool.check()
    tool.samples.append(sample)


def rounds(tools, count):
    for r in range(count):
        for i in range(len(tools)):
            measure(tools[(r + i) % len(tools)])


def spread(values):
    return f"{statistics.median(values):.3f} ({min(values):.3f}-{max(values):.3f})"


def table(title, tools, floor, out, system=False):
    """Ratios to the floor, round by round: median (lowest-highest); with `system`, the system
    seconds of each tool too."""
    out.append(f"\n### {title}\n")
    out.append(f"| tool | wall s, median | wall / {floor.name} | CPU / {floor.name} |" +
               (" system s, median |" if system else ""))
    out.append("|---|---|---|---|" + ("---|" if system else ""))
    for tool in tools:
        wall = [s.wall / f.wall for s, f in zip(tool.samples, floor.samples)]
        cpu = [s.cpu / f.cpu for s, f in zip(tool.samples, floor.samples)]
        out.append(f"| {tool.name} | {statistics.median(s.wall for s in tool.samples):.3f} | "
                   f"{spread(wall)} | {spread(cpu)} |" +
                   (f" {statistics.median(s.system for s in tool.samples):.3f} |" if system else ""))


def ratio(tool, other, what="wall"):
    """Time over time, round by round: the median."""
    return statistics.median(getattr(s, what) / getattr(o, what) for s, o in zip(tool.samples, other.samples))


def target(text, tool, other, met):
    """A row of the targets: judged on wall time, with the CPU-time ratio beside it."""
    wall, cpu = ratio(tool, other), ratio(tool, other, "cpu")
    return f"| {text} | {wall:.3f} | {cpu:.3f} | {verdict(met(wall))} |"


def verdict(met):
    return "met" if met else "MISSED"


def probe_stream(path):
    """Rate and channels of a file's audio, as ffprobe reads them."""
    text = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                           "stream=sample_rate,channels", "-of", "csv=p=0", str(path)],
                          check=True, capture_output=True, text=True).stdout
    return tuple(int(v) for v in text.strip().split(","))


def expect_conforming(path, channels=2):
    if probe_stream(path) != (44100, channels):
        raise BenchError(f"{path} is not 44100 Hz with {channels} channels: {probe_stream(path)}")


class Bench:
    def __init__(self, args):
        self.args = args
        self.mode = MODES[args.mode]
        self.build = Path(args.build).resolve()
        self.cli = self.build / "murvel-cli"
        self.work = self.build / "workload"
        self.scratch = self.build / "scratch"
        self.report = []

    # --- workload -------------------------------------------------------------------------
    def make_workload(self):
        m = self.mode
        stamp = self.work / "made-with"
        wanted = repr(m)
        # A workload from before the fidelity songs is written again.
        if stamp.exists() and stamp.read_text() == wanted and (self.work / "fidelity.tsv").exists():
            return
        print(f"writing the workload into {self.work} ...", flush=True)
        argv = [self.build / "bench" / "bench_workload", self.work, m["seconds"], m["per_kind"], m["check_files"],
                m["counted"], m["card_songs"], m["card_seconds"], *m["long_seconds"]]
        subprocess.run([str(a) for a in argv], check=True)
        stamp.write_text(wanted)

    def songs(self, table_name):
        rows = (line.split("\t") for line in (self.work / table_name).read_text().splitlines())
        return [Song(n, Path(s), Path(p), int(r), int(c), int(b)) for n, s, p, r, c, b in rows]

    # --- the re-encoding tools ------------------------------------------------------------
    def card_of(self, name, *songs):
        """A card for murvel-cli and what makes it fresh: a copy of the songs in its first CD folder."""
        card = self.scratch / name

        def prepare():
            shutil.rmtree(card, ignore_errors=True)
            (card / "1CD").mkdir(parents=True)
            for song in songs:
                shutil.copyfile(song, card / "1CD" / song.name)
        return card, prepare

    def reencode_tools(self, song):
        out = self.scratch / f"out-{song.name}"
        for tool in ("floor", "lame", "ffmpeg"):
            (out / tool).mkdir(parents=True, exist_ok=True)
        card, prepare = self.card_of(f"card-{song.name}", song.song)
        floor_encode = self.build / "bench" / "floor_encode"
        name = song.song.name
        return [
            Tool("encode-only floor",
                 lambda: [[floor_encode, song.pcm, song.rate, song.channels, song.bitrate, out / "floor" / name]],
                 check=lambda: expect_conforming(out / "floor" / name)),
            Tool("murvel-cli", lambda: [[self.cli, card]], prepare=prepare,
                 check=lambda: (run_one([self.cli, "--dry-run", card]), expect_conforming(card / "1CD" / name))),
            Tool("lame --mp3input", lambda: [lame_command(song.song, song.bitrate, out / "lame" / name)],
                 # LAME's front end keeps a mono source mono, whatever -m says.
                 check=lambda: expect_conforming(out / "lame" / name, song.channels)),
            Tool("ffmpeg libmp3lame", lambda: [ffmpeg_command(song.song, song.bitrate, out / "ffmpeg" / name)],
                 check=lambda: expect_conforming(out / "ffmpeg" / name)),
        ]

    def reencoding(self):
        per_song = []
        for song in self.songs("songs.tsv"):
            tools = self.reencode_tools(song)
            print(f"re-encoding {song.song.name} ...", flush=True)
            rounds(tools, self.mode["rounds"])
            self.targets_reencode(song.name, tools)
            table(f"Re-encoding one file: {song.song.name}, {self.mode['seconds']} s", tools, tools[0], self.report)
            per_song.append(tools)
        # The card: round r of every file added up. murvel-cli starts once per file here, which
        # costs it the start-ups that one run over the whole card would save.
        card = [Tool(tool.name, None) for tool in per_song[0]]
        for i, tool in enumerate(card):
            for r in range(self.mode["rounds"]):
                runs = [tools[i].samples[r] for tools in per_song]
                tool.samples.append(Sample(sum(s.wall for s in runs), sum(s.cpu for s in runs)))
        self.targets_reencode("card", card)
        table(f"Re-encoding the card of these {len(per_song)} files (each round's runs added up)",
              card, card[0], self.report)

    def targets_reencode(self, what, tools):
        floor, murvel, lame, _ = tools
        self.targets.append(target(f"re-encoding, {what}: murvel-cli / encode-only floor <= 1.05", murvel, floor,
                                   lambda r: r <= 1.05))
        self.targets.append(target(f"re-encoding, {what}: murvel-cli / lame --mp3input <= 1", murvel, lame,
                                   lambda r: r <= 1))

    # --- the check pass -------------------------------------------------------------------
    def check_pass(self):
        card = self.work / "check"
        files = sorted(p for p in card.rglob("*") if p.suffix.lower() == ".mp3")
        # ffprobe takes a tenth of a second a file: it runs on every SAMPLE-th file, scaled up.
        sample = files[::SAMPLE]
        scale = len(files) / len(sample)
        tools = [
            Tool("open/read/close floor", lambda: [[self.build / "bench" / "floor_read", card]]),
            Tool("decoder-probe floor", lambda: [[self.build / "bench" / "floor_read", "--probe", card]]),
            Tool("murvel-cli --dry-run", lambda: [[self.cli, "--dry-run", card]],
                 check=lambda: run_one([self.cli, "--dry-run", card])),
            Tool("the window, check only (from Start Check to the end shown)",
                 lambda: [[self.build / "bench" / "window_check", "--dry-run", card]], inner=True),
            Tool(f"ffprobe loop (every {SAMPLE}th file, x{scale:.0f})",
                 lambda: [ffprobe_command(f) for f in sample], scale=scale),
            Tool("mp3check loop", lambda: [["mp3check", "-c", f] for f in files]),
            Tool(f"mp3val loop (every {SAMPLE}th file, x{scale:.0f})",
                 lambda: [["mp3val", "-si", f] for f in sample], scale=scale),
        ]
        print(f"check pass over {len(files)} files ...", flush=True)
        rounds(tools, self.mode["rounds"])
        table(f"Check pass over a card of {len(files)} conforming files", tools, tools[0], self.report)
        floor, _, murvel, window, ffprobe = tools[:5]
        self.targets.append(target("check pass: murvel-cli / open-read-close floor <= 2", murvel, floor,
                                   lambda r: r <= 2))
        self.targets.append(target("check pass: the window / murvel-cli <= 1.5", window, murvel,
                                   lambda r: r <= 1.5))
        self.targets.append(target("check pass: ffprobe loop / murvel-cli >= 50", ffprobe, murvel,
                                   lambda r: r >= 50))

    # --- the whole-stream check --------------------------------------------------------------
    def thorough_card(self):
        """Conforming songs of a user's length: one of the check card's songs, its audio repeated."""
        card = self.scratch / "thorough"
        shutil.rmtree(card, ignore_errors=True)
        source = sorted(p for p in (self.work / "check").rglob("*.mp3"))[0].read_bytes()
        tag = 10 + (source[6] << 21 | source[7] << 14 | source[8] << 7 | source[9]) if source[:3] == b"ID3" else 0
        song = source[:tag] + source[tag:] * self.mode["thorough_repeats"]
        for i in range(self.mode["thorough_songs"]):
            path = card / f"{1 + i * 6 // self.mode['thorough_songs']}CD" / f"{i + 1:03d} Song.mp3"
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_bytes(song)
        return card

    def thorough(self):
        card = self.thorough_card()
        self.thorough_on(card, "in the page cache", 1.3)
        if not can_mount():
            self.report.append("\nThe whole-stream check on an exFAT card was left out: it needs root and /dev/fuse.")
            return
        size = sum(f.stat().st_size for f in card.rglob("*") if f.is_file())
        with exfat_card(self.scratch / "exfat", size * 2 + 64 * 2**20) as mount:
            shutil.copytree(card, mount / "card")
            self.thorough_on(mount / "card", "on an exFAT card through FUSE", 1.1)

    def thorough_on(self, card, where, target_ratio):
        files = sorted(str(p) for p in card.rglob("*") if p.suffix.lower() == ".mp3")
        sample = files[::SAMPLE]
        scale = len(files) / len(sample)
        tools = [
            Tool("cat of every file", lambda: [["cat"] + files]),
            Tool("murvel-cli --thorough --dry-run", lambda: [[self.cli, "--thorough", "--dry-run", card]],
                 check=lambda: run_one([self.cli, "--thorough", "--dry-run", card])),
            Tool("murvel-cli --dry-run (the first frames only)", lambda: [[self.cli, "--dry-run", card]]),
            Tool(f"mp3val (every {SAMPLE}th file, x{scale:.0f})", lambda: [["mp3val"] + sample], scale=scale),
        ]
        print(f"whole-stream check over {len(files)} files {where} ...", flush=True)
        rounds(tools, self.mode["rounds"])
        seconds = self.mode["thorough_repeats"] * 2
        table(f"Whole-stream check over a card of {len(files)} conforming songs of {seconds} s, {where}", tools,
              tools[0], self.report)
        cat, murvel, _, mp3val = tools
        self.targets.append(target(f"whole-stream check {where}: murvel-cli --thorough / cat <= {target_ratio}",
                                   murvel, cat, lambda r: r <= target_ratio))
        self.targets.append(target(f"whole-stream check {where}: mp3val / murvel-cli --thorough >= 1", mp3val,
                                   murvel, lambda r: r >= 1))

    # --- several cores -------------------------------------------------------------------
    def several_cores(self):
        songs = self.songs("jobs.tsv")
        # Every card is copied in the same order, so that every one lists its songs alike.
        paths = [song.song for song in songs]
        # The peers take the songs in the order murvel-cli's walk meets them, the card folder's own
        # (find's too): with songs of unequal work, the order decides how long one core idles at the end.
        order_card, prepare = self.card_of("card-jobs-order", *paths)
        prepare()
        order = os.listdir(order_card / "1CD")
        songs.sort(key=lambda song: order.index(song.song.name))
        out = self.scratch / "out-jobs"
        for tool in ("lame", "ffmpeg"):
            (out / tool).mkdir(parents=True, exist_ok=True)
        reference = {}

        def murvel(jobs):
            card, prepare = self.card_of(f"card-jobs-{jobs}", *paths)

            def check():
                run_one([self.cli, "--dry-run", card])
                # However many songs are repaired side by side, the card must end up the same bytes.
                digests = digests_of(card)
                first_jobs, first = reference.setdefault("card", (jobs, digests))
                differ = sorted(name for name in first.keys() | digests.keys()
                                if first.get(name) != digests.get(name))
                if differ:
                    raise BenchError(f"murvel-cli --jobs {jobs} left another card than --jobs {first_jobs}: "
                                     f"{', '.join(differ)} differ")
            return Tool(f"murvel-cli --jobs {jobs}", lambda: [[self.cli, "--jobs", jobs, card]], prepare=prepare,
                        check=check)

        # One lame per song, two at a time: xargs takes each song's arguments, NUL-separated, in turn.
        lame_args = [lame_command(song.song, song.bitrate, out / "lame" / song.song.name)[1:] for song in songs]
        lame_list = out / "lame-arguments"
        lame_list.write_text("".join(f"{a}\0" for args in lame_args for a in args))
        cores = len(os.sched_getaffinity(0))  # as nproc counts them
        tools = [murvel(1), murvel(2)] + ([murvel(cores)] if cores > 2 else []) + [
            Tool("xargs -P2 lame --mp3input",
                 lambda: [["xargs", "-0", "-P2", "-n", len(lame_args[0]), "-a", lame_list, "lame"]],
                 # LAME's front end keeps a mono source mono, whatever -m says.
                 check=lambda: [expect_conforming(out / "lame" / song.song.name, song.channels) for song in songs]),
            Tool("ffmpeg libmp3lame loop",
                 lambda: [ffmpeg_command(song.song, song.bitrate, out / "ffmpeg" / song.song.name) for song in songs],
                 check=lambda: [expect_conforming(out / "ffmpeg" / song.song.name) for song in songs]),
        ]
        print(f"repairs side by side on a card of {len(songs)} songs ...", flush=True)
        rounds(tools, self.mode["rounds"])
        table(f"Several cores: a card of {len(songs)} faulty songs, {self.mode['card_seconds']} s each",
              tools, tools[0], self.report)
        if cores <= 2:
            self.report.append(f"\n{cores} cores here: the row of --jobs {cores}, the core count, is the one above.")
        one, two, lame = tools[0], tools[1], tools[-2]
        self.targets.append(target("several cores: murvel-cli --jobs 1 / --jobs 2 >= 1.8 (the speed-up)", one, two,
                                   lambda r: r >= 1.8))
        self.targets.append(target("several cores: murvel-cli --jobs 2 / xargs -P2 lame <= 1", two, lame,
                                   lambda r: r <= 1))
        self.several_cores_on_exfat(songs, cores)

    def several_cores_on_exfat(self, songs, cores):
        """Repairs side by side on an exFAT card through exfat-fuse, as cards are mounted: murvel-cli
        against lame writing to the same card, at each number of workers; and the temporary
        folder's peak use meanwhile."""
        if not can_mount():
            self.report.append("\nSeveral cores on an exFAT card was left out: it needs root and /dev/fuse.")
            return
        size = sum(song.song.stat().st_size for song in songs)
        with exfat_card(self.scratch / "exfat-jobs", size * 12 + 64 * 2**20) as mount, \
                TemporaryFolderWatch(Path(os.environ["TMPDIR"])) as watch:
            def fresh(folder):
                shutil.rmtree(folder, ignore_errors=True)
                (folder / "1CD").mkdir(parents=True)
                for song in songs:
                    shutil.copyfile(song.song, folder / "1CD" / song.song.name)

            def murvel(jobs):
                card = mount / f"murvel-{jobs}"
                return Tool(f"murvel-cli --jobs {jobs}", lambda: [[self.cli, "--jobs", jobs, card]],
                            prepare=lambda: fresh(card),
                            check=lambda: run_one([self.cli, "--dry-run", card]))

            def lame(jobs):
                card, out = mount / f"lame-{jobs}", mount / f"lame-{jobs}" / "out"
                arguments = card / "arguments"

                def prepare():
                    fresh(card)
                    out.mkdir()
                    arguments.write_text("".join(
                        f"{a}\0" for song in songs
                        for a in lame_command(card / "1CD" / song.song.name, song.bitrate, out / song.song.name)[1:]))
                count = len(lame_command(songs[0].song, songs[0].bitrate, out)) - 1
                return Tool(f"xargs -P{jobs} lame --mp3input",
                            lambda: [["xargs", "-0", f"-P{jobs}", "-n", count, "-a", arguments, "lame"]],
                            prepare=prepare)
            counts = sorted({1, 2, cores})
            tools = [tool for jobs in counts for tool in (murvel(jobs), lame(jobs))]
            print(f"repairs side by side on an exFAT card through FUSE, {len(songs)} songs ...", flush=True)
            rounds(tools, self.mode["rounds"])
            table(f"Several cores on an exFAT card through exfat-fuse: {len(songs)} faulty songs, "
                  f"{self.mode['card_seconds']} s each", tools, tools[1], self.report, system=True)
            for jobs, (murvel_tool, lame_tool) in zip(counts, zip(tools[::2], tools[1::2])):
                self.targets.append(target(f"several cores on exFAT through FUSE: murvel-cli --jobs {jobs} / "
                                           f"xargs -P{jobs} lame <= 1", murvel_tool, lame_tool, lambda r: r <= 1))
            self.report.append(f"\nThe temporary folder's peak use while these ran: {watch.peak:,} bytes "
                               f"({watch.how}).")

    # --- memory and instructions ----------------------------------------------------------
    def memory(self):
        # The long songs are the card's first song repeated.
        first = self.songs("jobs.tsv")[0]
        out = self.scratch / "out-long"
        out.mkdir(parents=True, exist_ok=True)

        # Sizes as /usr/bin/time reads them for its own child: a process started from this
        # interpreter would report the interpreter's size whenever it is smaller than that.
        def timed(name, argv):
            return [["/usr/bin/time", "-f", "%M", "-o", out / f"{name}.rss"] + argv]

        def peak(name):
            return int((out / f"{name}.rss").read_text().split()[-1]) / 1024

        self.report.append(f"\n### Peak resident size against the song's length: {first.rate} Hz, {first.channels} "
                           f"channels, {first.bitrate} kbit/s\n")
        self.report.append("| song | MiB | murvel-cli --jobs 1: peak RSS MiB | wall s | "
                           "lame --mp3input: peak RSS MiB | wall s |")
        self.report.append("|---|---|---|---|---|---|")
        peaks = []
        for seconds in self.mode["long_seconds"]:
            song = self.work / f"long-{seconds}.mp3"
            card, prepare = self.card_of(f"card-long-{seconds}", song)
            tools = [
                Tool("murvel-cli --jobs 1", lambda: timed(f"murvel-cli-{seconds}", [self.cli, "--jobs", 1, card]),
                     prepare=prepare, check=lambda: run_one([self.cli, "--dry-run", card])),
                Tool("lame --mp3input",
                     lambda: timed(f"lame-{seconds}", lame_command(song, first.bitrate, out / "lame.mp3")),
                     check=lambda: expect_conforming(out / "lame.mp3")),
            ]
            print(f"peak memory on a {duration(seconds)} song ...", flush=True)
            rounds(tools, 1)
            murvel, lame = tools
            peaks.append(peak(f"murvel-cli-{seconds}"))
            self.report.append(f"| {duration(seconds)} | {song.stat().st_size / 2**20:.1f} | {peaks[-1]:.2f} | "
                               f"{murvel.samples[0].wall:.1f} | {peak(f'lame-{seconds}'):.2f} | "
                               f"{lame.samples[0].wall:.1f} |")
            shutil.rmtree(card)  # the 2-hour song's card holds 165 MiB
        shortest, longest = duration(self.mode["long_seconds"][0]), duration(self.mode["long_seconds"][-1])
        self.targets.append(f"| memory: murvel-cli --jobs 1, {longest} song's peak within 4 MiB of the {shortest} "
                            f"one's | {peaks[-1] - peaks[0]:+.2f} MiB | | {verdict(abs(peaks[-1] - peaks[0]) <= 4)} |")
        self.targets.append(f"| memory: murvel-cli --jobs 1, {longest} song's peak <= 16 MiB "
                            f"| {peaks[-1]:.2f} MiB | | {verdict(peaks[-1] <= 16)} |")

    def instructions(self):
        song = self.songs("counted.tsv")[0]
        out = self.scratch / "out-counted"
        out.mkdir(parents=True, exist_ok=True)
        card, prepare = self.card_of("card-counted", song.song)
        prepare()
        runs = [
            ("murvel-cli", [self.cli, card]),
            ("encode-only floor", [self.build / "bench" / "floor_encode", song.pcm, song.rate,
                                   song.channels, song.bitrate, out / "floor.mp3"]),
            ("lame --mp3input", lame_command(song.song, song.bitrate, out / "lame.mp3")),
        ]
        print("instruction counts under callgrind ...", flush=True)
        counts = {name: callgrind(argv, out / f"{slug(name)}.callgrind") for name, argv in runs}
        floor = counts["encode-only floor"]
        self.report.append(f"\n### Instructions (callgrind), re-encoding one {self.mode['counted']}-second "
                           f"{song.name.rsplit('-', 1)[0]} file\n")
        self.report.append("| run | instructions | / floor |")
        self.report.append("|---|---|---|")
        for name, count in counts.items():
            self.report.append(f"| {name} | {count:,} | {count / floor:.3f} |")
        self.report.append("\nmurvel-cli's instructions by the object that ran them:\n")
        self.report.append("| object | instructions | share |")
        self.report.append("|---|---|---|")
        by_object = objects_of(out / f"{slug('murvel-cli')}.callgrind")
        total = sum(by_object.values())
        for obj, count in sorted(by_object.items(), key=lambda kv: -kv[1])[:8]:
            self.report.append(f"| {obj} | {count:,} | {100 * count / total:.1f}% |")

        card = self.work / "check"
        files = sum(1 for p in card.rglob("*") if p.suffix.lower() == ".mp3")
        runs = [
            ("open/read/close floor", [self.build / "bench" / "floor_read", card]),
            ("decoder-probe floor", [self.build / "bench" / "floor_read", "--probe", card]),
            ("murvel-cli --dry-run", [self.cli, "--dry-run", card]),
        ]
        counts = {name: callgrind(argv, out / f"check-{slug(name)}.callgrind") for name, argv in runs}
        self.report.append(f"\n### Instructions (callgrind), check pass over {files} files "
                           "(user space only: the kernel's work on each open and read is not counted)\n")
        self.report.append("| run | instructions | per file |")
        self.report.append("|---|---|---|")
        for name, count in counts.items():
            self.report.append(f"| {name} | {count:,} | {count / files:,.0f} |")

    # --- repair fidelity ------------------------------------------------------------------
    def fidelity(self):
        """What each tool's repair keeps of a song: its tags, its length, its bit rate."""
        out = self.scratch / "out-fidelity"
        for tool in ("lame", "ffmpeg"):
            (out / tool).mkdir(parents=True, exist_ok=True)
        rows = [line.split("\t") for line in (self.work / "fidelity.tsv").read_text().splitlines()]
        print(f"repair fidelity on {len(rows)} songs ...", flush=True)
        self.report.append(f"\n### Repair fidelity: {self.mode['counted']}-second songs, 48000 Hz\n")
        self.report.append("| source | tool | tags kept | samples added at start | at end | kbit/s | bytes | "
                           "SNR dB | as good as the best peer |")
        self.report.append("|---|---|---|---|---|---|---|---|---|")
        for name, song in rows:
            song = Path(song)
            card, prepare = self.card_of("card-fidelity", song)
            prepare()
            run_one([self.cli, card])
            outputs = {"murvel-cli": card / "1CD" / song.name,
                       "lame --mp3input": out / "lame" / song.name,
                       "ffmpeg libmp3lame": out / "ffmpeg" / song.name}
            figures = {}

            def measure_output(tool):
                text = subprocess.run([str(self.build / "bench" / "fidelity"), str(song), str(outputs[tool])],
                                      check=True, capture_output=True, text=True).stdout
                fields = text.split()
                total, kept, start, end, kbps, size, source_kbps = map(int, fields[:7])
                figures[tool] = dict(kept=kept, start=start, end=end, kbps=kbps, size=size, snr=float(fields[7]))
                return total, source_kbps
            total, source_kbps = measure_output("murvel-cli")
            # The peers are asked for the bit rate Murvel's encoder settled on; lame reads no
            # M4A or FLAC, so that a song of another kind has ffmpeg alone to measure up to.
            bitrate = figures["murvel-cli"]["kbps"]
            if is_mpeg(song):
                run_one(lame_command(song, bitrate, outputs["lame --mp3input"]))
                measure_output("lame --mp3input")
            else:
                del outputs["lame --mp3input"]
            run_one(ffmpeg_fidelity_command(song, bitrate, outputs["ffmpeg libmp3lame"]))
            measure_output("ffmpeg libmp3lame")
            verdict = fidelity_verdict(name, figures, source_kbps)
            label = f"{name} ({total} tags, {source_kbps} kbit/s)"
            for tool, f in figures.items():
                self.report.append(f"| {label if tool == 'murvel-cli' else ''} | {tool} | {f['kept']} of {total} | "
                                   f"{f['start']:+,} | {f['end']:+,} | {f['kbps']} | {f['size']:,} | "
                                   f"{f['snr']:.2f} | {verdict if tool == 'murvel-cli' else ''} |")

    # --- the whole run --------------------------------------------------------------------
    def wait_for_quiet(self, minutes):
        deadline = time.time() + minutes * 60
        while load() >= 1.0 and time.time() < deadline:
            print(f"waiting for the load to drop below 1.0 (now {load():.2f}) ...", flush=True)
            time.sleep(30)
        if load() >= 1.0:
            print(f"the load stayed at {load():.2f}: running anyway", flush=True)

    def run(self):
        self.make_workload()
        shutil.rmtree(self.scratch, ignore_errors=True)
        # A temporary folder of the benchmark's own, so that its peak use can be told.
        (self.scratch / "tmp").mkdir(parents=True)
        os.environ["TMPDIR"] = str(self.scratch / "tmp")
        self.targets = []
        if self.args.wait_load:
            self.wait_for_quiet(self.args.wait_load)
        started, load_before = time.time(), open("/proc/loadavg").read().split()[:3]
        # The report is written after every part.
        for part in self.args.parts:
            {"reencoding": self.reencoding, "fidelity": self.fidelity, "check": self.check_pass,
             "thorough": self.thorough, "jobs": self.several_cores, "memory": self.memory, "instructions": self.instructions}[part]()
            self.write_report(started, load_before)
        print("\n" + self.write_report(started, load_before))

    def write_report(self, started, load_before):
        load_now = open("/proc/loadavg").read().split()[:3]
        parts = "" if self.args.parts == list(PARTS) else f", parts {', '.join(self.args.parts)}"
        head = [f"## Results ({self.args.mode} mode, {self.mode['rounds']} rounds{parts})\n",
                f"{time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime(started))}, {os.cpu_count()} cores, "
                f"{(time.time() - started) / 60:.1f} minutes; load average (1, 5, 15 min) "
                f"{' '.join(load_before)} before, {' '.join(load_now)} after.\n",
                "Ratios: median over the rounds, (lowest-highest) in brackets.\n"]
        if self.targets:
            head += ["| target | wall, median | CPU, median | |", "|---|---|---|---|"] + self.targets
        text = "\n".join(head + self.report) + "\n"
        path = self.build / f"bench-{self.args.mode}.md"
        path.write_text(text)
        return text + f"\n(also in {path})"


def can_mount():
    return os.geteuid() == 0 and os.path.exists("/dev/fuse")


@contextlib.contextmanager
def exfat_card(folder, size):
    """An exFAT image of `size` bytes on a loop device, as a card reader's block device is,
    mounted through exfat-fuse as desktops mount cards: its mount point."""
    image, mount = folder / "exfat.img", folder / "card"
    mount.mkdir(parents=True, exist_ok=True)
    subprocess.run(["truncate", "-s", str(size), image], check=True)
    subprocess.run(["mkfs.exfat", image], check=True, capture_output=True)
    device = subprocess.run(["losetup", "-f", "--show", image], check=True, capture_output=True,
                            text=True).stdout.strip()
    try:
        subprocess.run(["mount.exfat-fuse", "-o", "rw", device, mount], check=True, capture_output=True)
        try:
            yield mount
        finally:
            subprocess.run(["umount", mount], check=True)
    finally:
        subprocess.run(["losetup", "-d", device], check=True)
        image.unlink()


class TemporaryFolderWatch:
    """The most the temporary folder held at once while it was watched: a tmpfs of its own there
    (as root), whose use counts unnamed files too; else the sizes of the files it names."""

    def __init__(self, folder):
        self.folder, self.peak, self.mounted = folder, 0, False
        self.how = "the files named there"

    def __enter__(self):
        # The benchmark's own scratch files (the tools' captured output) go elsewhere meanwhile.
        self.saved = tempfile.tempdir
        own = self.folder.parent / "bench-tmp"
        own.mkdir(exist_ok=True)
        tempfile.tempdir = str(own)
        if os.geteuid() == 0:
            self.mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=16g", "tmpfs", self.folder],
                                          capture_output=True).returncode == 0
        if self.mounted:
            self.how = "a tmpfs of its own, unnamed files included"
            self.base = self.used()
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.watch, daemon=True)
        self.thread.start()
        return self

    def used(self):
        if self.mounted:
            fs = os.statvfs(self.folder)
            return (fs.f_blocks - fs.f_bfree) * fs.f_frsize
        return sum(p.stat().st_size for p in self.folder.rglob("*") if p.is_file())

    def watch(self):
        while not self.stop.wait(0.05):
            self.peak = max(self.peak, self.used() - (self.base if self.mounted else 0))

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join()
        tempfile.tempdir = self.saved
        if self.mounted:
            subprocess.run(["umount", self.folder], check=True)


def is_mpeg(path):
    """Whether a song is MPEG audio, not another kind under an MP3 name (M4A, FLAC)."""
    head = Path(path).read_bytes()[:12]
    return head[:4] != b"fLaC" and head[4:8] != b"ftyp"


def lame_command(song, bitrate, out):
    # ReplayGain analysis is the LAME front end's default; murvel-cli does none, so it is off.
    return ["lame", "--quiet", "--mp3input", "--noreplaygain", "-q", "2", "-m", "j", "-b", str(bitrate),
            "--resample", "44.1", str(song), str(out)]


def ffmpeg_command(song, bitrate, out):
    return ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-i", str(song),
            "-map", "0:a", "-c:a", "libmp3lame", "-b:a", f"{bitrate}k", "-compression_level", "2",
            "-joint_stereo", "1", "-ar", "44100", "-ac", "2", str(out)]


def ffmpeg_fidelity_command(song, bitrate, out):
    # -map 0 -c:v copy: the pictures of the source's tag, which ffmpeg holds as video streams, go over too.
    return ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-i", str(song),
            "-map", "0", "-c:v", "copy", "-c:a", "libmp3lame", "-b:a", f"{bitrate}k", "-compression_level", "2",
            "-joint_stereo", "1", "-ar", "44100", "-ac", "2", str(out)]


def fidelity_verdict(name, figures, source_kbps):
    """Murvel's figures against the best peer's: tags kept (more than both peers for an ID3v1 or
    APEv2 source), samples added (fewer), bit rate (nearer the source's average)."""
    murvel = figures["murvel-cli"]
    peers = [f for tool, f in figures.items() if tool != "murvel-cli"]
    missed = []
    best_kept = max(p["kept"] for p in peers)
    if murvel["kept"] < best_kept or (name in ("ID3v1", "APEv2") and murvel["kept"] == best_kept):
        missed.append("tags")
    for what in ("start", "end"):
        if abs(murvel[what]) > min(abs(p[what]) for p in peers):
            missed.append(what)
    if abs(murvel["kbps"] - source_kbps) > min(abs(p["kbps"] - source_kbps) for p in peers):
        missed.append("bit rate")
    return "MISSED: " + ", ".join(missed) if missed else "met"


def ffprobe_command(song):
    return ["ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
            "stream=sample_rate,channels,bit_rate,channel_layout", "-of", "csv=p=0", str(song)]


def callgrind(argv, profile):
    """Instructions that a run executes, counted by callgrind; the profile stays for reading."""
    text = subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={profile}"]
                          + [str(a) for a in argv], check=True, capture_output=True, text=True).stderr
    return int(re.search(r"Collected : (\d+)", text).group(1))


def objects_of(profile):
    """Self instructions of a callgrind profile, summed by the object file they ran in."""
    text = subprocess.run(["callgrind_annotate", "--threshold=100", "--inclusive=no", str(profile)],
                          check=True, capture_output=True, text=True).stdout
    by_object = {}
    for count, obj in re.findall(r"^\s*([\d,]+) \([^)]*\)\s+\S.*\[(.+)\]\s*$", text, re.M):
        name = Path(obj).name
        by_object[name] = by_object.get(name, 0) + int(count.replace(",", ""))
    return by_object


def digests_of(folder):
    """SHA-256 of every file below a folder, by its path there."""
    return {str(p.relative_to(folder)): hashlib.sha256(p.read_bytes()).hexdigest()
            for p in sorted(folder.rglob("*")) if p.is_file()}


def duration(seconds):
    """A song's length as the tables name it: "2-hour", "20-minute", "6-second"."""
    for unit, size in (("hour", 3600), ("minute", 60)):
        if seconds % size == 0:
            return f"{seconds // size}-{unit}"
    return f"{seconds}-second"


def parts_list(text):
    parts = text.split(",")
    unknown = [p for p in parts if p not in PARTS]
    if unknown:
        raise argparse.ArgumentTypeError(f"no part {', '.join(unknown)}: the parts are {','.join(PARTS)}")
    return parts


def slug(name):
    return re.sub(r"[^a-z0-9]+", "-", name.lower()).strip("-")


def load():
    return float(open("/proc/loadavg").read().split()[0])


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build", required=True, help="the benchmark's build folder")
    parser.add_argument("--mode", choices=MODES, default="full")
    parser.add_argument("--wait-load", type=float, default=0,
                        help="minutes to wait at most for a 1-minute load average below 1.0")
    parser.add_argument("--parts", type=parts_list, default=list(PARTS),
                        help=f"the parts to run, comma-separated, in the order given (default: {','.join(PARTS)})")
    args = parser.parse_args()
    try:
        Bench(args).run()
    except (BenchError, subprocess.CalledProcessError) as e:
        print(f"benchmark failed: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
