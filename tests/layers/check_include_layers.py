"""Checks that the #include "..." lines of src/ only point the ways the README allows.

The README's table "Allowed include arrows" names, for each room (a folder under src/), the
rooms its files may include besides their own. "platform/*" stands for every folder under
src/platform/. A room missing from the table, or an include against the table, fails the check
with the file, the line and the include.

Usage: check_include_layers.py README.md SRC-FOLDER
"""

import pathlib
import re
import sys

TABLE_HEADING = "Allowed include arrows"
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def allowed_arrows(readme):
    """The table under the heading, as {room: set of rooms it may include}."""
    lines = readme.read_text(encoding="utf-8").splitlines()
    try:
        start = next(i for i, line in enumerate(lines) if TABLE_HEADING in line)
    except StopIteration:
        raise SystemExit(f"{readme}: no table headed '{TABLE_HEADING}'")
    arrows = {}
    for line in lines[start + 1:]:
        if not line.startswith("|"):
            if arrows:
                break
            continue
        cells = [cell.strip().strip("`") for cell in line.strip().strip("|").split("|")]
        if len(cells) < 2 or cells[0] in ("room", "") or set(cells[0]) <= set("-: "):
            continue
        arrows[cells[0]] = set(cells[1].replace("`", "").replace(",", " ").split()) - {"nothing"}
    if not arrows:
        raise SystemExit(f"{readme}: the table under '{TABLE_HEADING}' is empty")
    return arrows


def expand(rooms, all_rooms):
    expanded = set()
    for room in rooms:
        if room.endswith("/*"):
            prefix = room[:-1]
            expanded |= {r for r in all_rooms if r.startswith(prefix)}
        else:
            expanded.add(room)
    return expanded


def violations(src, arrows):
    files = sorted(p for p in src.rglob("*") if p.suffix in (".h", ".cpp"))
    all_rooms = {p.parent.relative_to(src).as_posix() for p in files}
    found = []
    for room in sorted(all_rooms - arrows.keys()):
        found.append(f"src/{room}/: a room the table of allowed include arrows does not name")
    for path in files:
        room = path.parent.relative_to(src).as_posix()
        may = expand(arrows.get(room, set()), all_rooms) | {room}
        for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            included = match.group(1)
            target = pathlib.PurePosixPath(included).parent.as_posix()
            if target == ".":
                # A name without a folder is found beside the including file.
                continue
            if target not in may:
                found.append(f"src/{path.relative_to(src).as_posix()}:{number}: includes \"{included}\","
                             f" but {room}/ may include only {', '.join(sorted(may))}")
    return found


def main():
    if len(sys.argv) != 3:
        raise SystemExit(__doc__)
    readme, src = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
    found = violations(src, allowed_arrows(readme))
    for line in found:
        print(line)
    if found:
        print(f"{len(found)} include(s) against the allowed arrows")
        return 1
    print("every include of src/ follows the allowed arrows")
    return 0


if __name__ == "__main__":
    sys.exit(main())
