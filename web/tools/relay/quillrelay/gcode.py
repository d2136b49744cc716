"""G-code text: protocol framing, command words, printer reports, file lines."""

import re


def checksum(text):
    value = 0
    for byte in text.encode("ascii", "replace"):
        value ^= byte
    return value & 0xFF


def frame_line(number, command):
    """Frame a command as a numbered, checksummed protocol line."""
    body = "N%d %s" % (number, command)
    return "%s*%d" % (body, checksum(body))


_WORD = re.compile(r"([A-Za-z])\s*([-+]?(?:\d+\.?\d*|\.\d+))?")


def parse_words(command):
    """Split 'G1 X10 Y-2.5 F3000' into ('G1', {'X': 10.0, ...})."""
    command = command.strip()
    m = re.match(r"([A-Za-z])\s*(\d+)(?:\.\d+)?", command)
    if not m:
        return command.split(" ", 1)[0].upper(), {}
    code = (m.group(1) + m.group(2).lstrip("0")).upper()
    if code in ("G", "M", "T"):
        code += "0"
    params = {}
    if code in ("M117", "M118"):  # text, not parameters
        return code, params
    for letter, number in _WORD.findall(command[m.end():]):
        letter = letter.upper()
        if number:
            try:
                params[letter] = float(number)
            except ValueError:
                pass
        else:
            params[letter] = None
    return code, params


_TEMP = re.compile(r"(?<![A-Za-z@])(T\d?|B):\s*(-?\d+(?:\.\d+)?)(?:\s*/\s*(-?\d+(?:\.\d+)?))?")
_POS = re.compile(r"\b([XYZE]):\s*(-?\d+(?:\.\d+)?)")


def parse_temperatures(line):
    """Return {'hotend': (actual, target), 'bed': (...)} from a report line."""
    found = {}
    for name, actual, target in _TEMP.findall(line):
        key = "bed" if name == "B" else ("hotend" if name in ("T", "T0") else None)
        if key is None or key in found:
            continue
        found[key] = (float(actual), float(target) if target else None)
    return found


def strip_gcode_line(raw):
    """Remove comments, line numbers and checksums from one file line."""
    line = raw.split(";", 1)[0]
    line = re.sub(r"\([^)]*\)", "", line) if "(" in line else line
    line = line.strip()
    if not line:
        return ""
    m = re.match(r"[Nn]\d+\s*", line)
    if m:
        line = line[m.end():]
    if "*" in line:
        line = line.split("*", 1)[0].rstrip()
    return line


def format_number(value):
    text = ("%.3f" % value).rstrip("0").rstrip(".")
    return "0" if text in ("-0", "") else text


def iter_file_lines(handle, chunk_size=256 * 1024):
    """Yield (line number, text, end offset) for each line of a binary file.

    CR, LF and CRLF all end a line, as they do for the slicers that write them."""
    carry = b""
    offset = 0
    number = 0
    while True:
        chunk = handle.read(chunk_size)
        data = carry + chunk
        if not data:
            return
        lines = data.splitlines(keepends=True)
        carry = b""
        if chunk and lines:
            last = lines[-1]
            # An unfinished line, or a CR whose LF may open the next chunk.
            if not last.endswith((b"\n", b"\r")) or last.endswith(b"\r"):
                carry = lines.pop()
        for raw in lines:
            offset += len(raw)
            number += 1
            yield number, raw.rstrip(b"\r\n").decode("utf-8", "replace"), offset
        if not chunk:
            return


# The longest line number the check allows for: a session of ten million lines.
_WIDEST_NUMBER = 9999999


def framed_length(command):
    return len(frame_line(_WIDEST_NUMBER, command))


def find_overlong_line(handle, line_buffer):
    """The first file line whose framed form does not fit the printer's line
    buffer (which also holds the terminating character), as
    (line number, framed length); or None."""
    fits = line_buffer - 1
    for number, text, _ in iter_file_lines(handle):
        if len(text) + 20 <= fits:
            continue  # short enough whatever its number and checksum
        command = strip_gcode_line(text)
        if command and framed_length(command) > fits:
            return number, framed_length(command)
    return None
