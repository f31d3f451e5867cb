#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Play order: murvel-cli --sort on a mounted exFAT card (exfat-fuse) against fatsort -n -c on
the same card's image, unmounted. Both must leave every folder of the CD folders in the same
order, read from the images; the figure is the ratio of their times, measured in turn.

Needs root, /dev/fuse, exfat-fuse, exfatprogs, fatsort and lame. See bench/README.md."""

import argparse
import os
import random
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time


def run(argv, **kwargs):
    return subprocess.run(argv, check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kwargs)


class Card:
    """An exFAT image on a loop device, mounted through exfat-fuse."""

    def __init__(self, image, mount):
        self.image, self.mount, self.device = image, mount, None

    def __enter__(self):
        self.device = run(["losetup", "-f", "--show", self.image]).stdout.decode().strip()
        run(["mount.exfat-fuse", self.device, self.mount])
        return self

    def __exit__(self, *exc):
        run(["umount", self.mount])
        run(["losetup", "-d", self.device])


def exfat_orders(path):
    """Every folder's names in the order of their entries on the image, by the folder's path."""
    with open(path, "rb") as f:
        image = f.read()
    sector = 1 << image[108]
    cluster = sector << image[109]
    fat = struct.unpack_from("<I", image, 80)[0] * sector
    heap = struct.unpack_from("<I", image, 88)[0] * sector

    def chain(first, contiguous, length):
        if contiguous:
            start = heap + (first - 2) * cluster
            return image[start:start + length]
        data, c = b"", first
        while 2 <= c < 0xFFFFFFF7:
            start = heap + (c - 2) * cluster
            data += image[start:start + cluster]
            c = struct.unpack_from("<I", image, fat + c * 4)[0]
        return data

    def entries(data):
        found, i = [], 0
        while i + 64 <= len(data) and data[i] != 0:
            if data[i] == 0x85:
                stream = data[i + 32:i + 64]
                length, name, n = stream[3], "", i + 64
                while len(name) < length and n + 32 <= len(data) and data[n] == 0xC1:
                    name += data[n + 2:n + 32].decode("utf-16-le")
                    n += 32
                attributes = struct.unpack_from("<H", data, i + 4)[0]
                found.append((name[:length], attributes & 0x10 != 0, struct.unpack_from("<I", stream, 20)[0],
                              stream[1] & 2 != 0, struct.unpack_from("<Q", stream, 24)[0]))
            i += 32
        return found

    orders = {}

    def walk(folder, data):
        listed = entries(data)
        orders[folder] = [e[0] for e in listed]
        for name, is_folder, first, contiguous, length in listed:
            if is_folder:
                walk(folder + "/" + name if folder else name, chain(first, contiguous, length))

    walk("", chain(struct.unpack_from("<I", image, 96)[0], False, 0))
    return orders


def make_card(template, song, folders, songs, seed):
    """A fresh exFAT image whose CD folders hold the songs in shuffled folders, with free slots
    between the entries."""
    run(["truncate", "-s", "256M", template])
    run(["mkfs.exfat", template])
    rng = random.Random(seed)
    with tempfile.TemporaryDirectory() as mount, Card(template, mount):
        names = []
        for f in range(folders):
            cd = f % 6 + 1
            # Albums in the CD folders, every third one below an earlier album of its CD folder.
            # Numbers lead the names: fatsort -n -c sorts "Album 24" before "Album 6".
            album = f"{cd}CD/{'%d Album/' % (f - 6) if f % 3 == 2 and f >= 6 else ''}{f} Album"
            names.append(album)
        per_folder = [songs // folders + (1 if i < songs % folders else 0) for i in range(folders)]
        for album, count in zip(names, per_folder):
            os.makedirs(os.path.join(mount, album), exist_ok=True)
            titles = [f"{n + 1} {'Title' if n % 2 else 'title'} {rng.randrange(1000)}.mp3" for n in range(count)]
            rng.shuffle(titles)
            for n, title in enumerate(titles):
                gone = os.path.join(mount, album, f"gone {n}")
                with open(gone, "wb") as f:
                    f.write(b"x")
                shutil.copyfile(song, os.path.join(mount, album, title))
                if n % 2:
                    os.remove(gone)
            for n in range(0, len(titles), 2):
                os.remove(os.path.join(mount, album, f"gone {n}"))
    return sum(per_folder)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cli", required=True, help="murvel-cli")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--songs", type=int, default=2000)
    parser.add_argument("--folders", type=int, default=150)
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("bench/playorder: loop devices and FUSE mounts need root")

    work = tempfile.mkdtemp(prefix="murvel-playorder-")
    try:
        song = os.path.join(work, "song.mp3")
        # A conforming second of silence: the sort moves entries, it never reads a song.
        pcm = os.path.join(work, "song.raw")
        with open(pcm, "wb") as f:
            f.write(bytes(4 * 44100))
        run(["lame", "--silent", "-r", "-s", "44.1", "--bitwidth", "16", "-m", "j", "-b", "128", pcm, song])
        template = os.path.join(work, "template.img")
        count = make_card(template, song, args.folders, args.songs, 1)
        print(f"## Play order: {count} songs in {args.folders} shuffled folders, exFAT through exfat-fuse\n")

        murvel, check, peer = [], [], []
        for r in range(args.rounds):
            mine, theirs = os.path.join(work, "murvel.img"), os.path.join(work, "fatsort.img")
            shutil.copyfile(template, mine)
            shutil.copyfile(template, theirs)
            tools = ["murvel", "fatsort"] if r % 2 == 0 else ["fatsort", "murvel"]
            for tool in tools:
                if tool == "fatsort":
                    start = time.perf_counter()
                    run(["fatsort", "-n", "-c", theirs], env=dict(os.environ, LC_ALL="C.UTF-8"))
                    peer.append(time.perf_counter() - start)
                    continue
                with tempfile.TemporaryDirectory() as mount:
                    with Card(mine, mount):
                        start = time.perf_counter()
                        out = run([args.cli, "--sort", "--jobs", "1", mount]).stdout.decode()
                        murvel.append(time.perf_counter() - start)
                    sorted_folders = out.count("Play order put right! ")
                    # The same run on the card in order, mounted again (exfat-fuse lists what it
                    # made itself newest first): what the sort adds is the difference.
                    with Card(mine, mount):
                        start = time.perf_counter()
                        again = run([args.cli, "--sort", "--jobs", "1", mount]).stdout.decode()
                        check.append(time.perf_counter() - start)
                    if "lay order" in again:
                        sys.exit("bench/playorder: a second run found folders out of order")
            ours, fatsorts = exfat_orders(mine), exfat_orders(theirs)
            below = [f for f in ours if "/" in f or f[:1] in "123456"]
            differ = [f for f in below if ours[f] != fatsorts.get(f)]
            if differ:
                sys.exit(f"bench/playorder: orders differ from fatsort's in {differ[0]}: {ours[differ[0]]} and {fatsorts.get(differ[0])}")
            print(f"round {r + 1}: {sorted_folders} folders sorted; every one of the {len(below)} folders of the"
                  " CD folders in fatsort's order")

        sort = [m - c for m, c in zip(murvel, check)]
        print("\n| | median s | min s | max s |\n|---|---|---|---|")
        for name, values in (("murvel-cli --sort (check and sort)", murvel), ("murvel-cli (check of the sorted card)", check),
                             ("murvel-cli's sort alone (the difference)", sort), ("fatsort -n -c (unmounted image)", peer)):
            print(f"| {name} | {statistics.median(values):.2f} | {min(values):.2f} | {max(values):.2f} |")
        print(f"\nmurvel-cli's sort takes {statistics.median(sort) / statistics.median(peer):.1f} times fatsort's time;"
              f" the whole run with the check {statistics.median(murvel) / statistics.median(peer):.1f} times.")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
