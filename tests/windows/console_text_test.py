#!/usr/bin/env python3
"""The Windows programs' text as a terminal shows it under Wine: vt2patch.exe and vt2tool.exe run on
a pseudo-terminal (Wine makes it their console), what the terminal shows read back through a small
screen model and compared with what the same run prints into a pipe, which is the program's UTF-8
byte for byte. The patch's author, changelog and credits are in Japanese, Cyrillic and accented
Latin, and typed paths in those languages come back in the messages that repeat them.

    console_text_test.py VT2PATCH_EXE VT2TOOL_EXE MAKER_EXE

run by tests/windows/run_wine_e2e.sh, with its Wine settings in the environment. Exit status 0 when
every case shows its text; each case that does not is printed with both screens.
"""
import fcntl
import os
import pty
import re
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import time
import unicodedata

ROWS, COLUMNS = 50, 160
RUN_LIMIT_S = 120  # a run that shows nothing more for this long has hung
NOTICE_END = "that will not match will be completely ignored."

AUTHOR = "Traducción: José Núñez"
CHANGELOG = ["Перевод меню и диалогов", "翻訳チーム ✓ (日本語)"]
CREDITS = ["翻訳: 山田太郎", "Тестирование: Ёжик", "Corrección: Ángela Peña"]


def windows_path(path):
    return "Z:" + path.replace("/", "\\")


# --- What a terminal shows ---

CONTROL = re.compile(r"\x1b\[([0-9;?]*)([@-~])|\x1b\][^\x07\x1b]*(?:\x07|\x1b\\)|\x1b[()][0-9A-Za-z]|\x1b[=>78]")


def width(char):
    if unicodedata.combining(char):
        return 0
    return 2 if unicodedata.east_asian_width(char) in "WF" else 1


def screen_lines(text):
    """The lines a terminal of COLUMNS columns shows for `text`, as one scrolling page without end:
    characters, carriage returns, line feeds, back spaces, and the cursor moves and erasures that
    Wine's console sends (other escape sequences, such as the cursor's visibility, change nothing)."""
    lines = [[]]
    row = col = 0

    def put(char, cells):
        nonlocal row, col
        if col + cells > COLUMNS:  # the wrap comes with the character that does not fit
            row, col = row + 1, 0
        line = lines_at(row)
        while len(line) < col + cells:
            line.append(" ")
        line[col] = char
        for k in range(1, cells):
            line[col + k] = ""
        col += cells

    def lines_at(r):
        while len(lines) <= r:
            lines.append([])
        return lines[r]

    at = 0
    while at < len(text):
        match = CONTROL.match(text, at)
        if match:
            at = match.end()
            if match.group(2) is None:
                continue
            numbers = [int(n) for n in match.group(1).replace("?", "").split(";") if n]
            count = numbers[0] if numbers else 1
            final = match.group(2)
            if final == "C":
                col = min(col + count, COLUMNS)
            elif final == "D":
                col = max(col - count, 0)
            elif final == "A":
                row = max(row - count, 0)
            elif final == "B":
                row += count
            elif final == "G":
                col = count - 1
            elif final in "Hf" and "?" not in match.group(1):
                row, col = (numbers + [1, 1])[0] - 1, (numbers[1:] + [1])[0] - 1
            elif final == "K":
                line = lines_at(row)
                mode = numbers[0] if numbers else 0
                if mode == 0:
                    del line[col:]
                elif mode == 1:
                    line[: col + 1] = [" "] * min(col + 1, len(line))
                else:
                    line.clear()
            elif final == "J" and (numbers[0] if numbers else 0) == 2:
                lines, row, col = [[]], 0, 0
            continue
        char = text[at]
        at += 1
        if char == "\r":
            col = 0
        elif char == "\n":
            row += 1
            lines_at(row)
        elif char == "\b":
            col = max(col - 1, 0)
        elif char == "\t":
            col = min((col // 8 + 1) * 8, COLUMNS)
        elif char >= " " and char != "\x7f":
            put(char, width(char))
    return ["".join(line).rstrip() for line in lines]


def holds_block(shown, expected):
    """Whether the shown lines hold the expected ones together, in order (around them: Wine's own)."""
    while expected and not expected[-1]:
        expected = expected[:-1]
    for start in range(len(shown) - len(expected) + 1):
        if shown[start : start + len(expected)] == expected:
            return True
    return False


# --- Runs ---


def end_group(process):
    try:
        os.killpg(process.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    process.wait()


def read_some(fd, wait_s):
    """What the program has written to `fd` within `wait_s`: b"" when nothing."""
    ready, _, _ = select.select([fd], [], [], wait_s)
    try:
        return os.read(fd, 65536) if ready else b""
    except OSError:  # the terminal's other end closed
        return b""


def read_until(fd, process, done):
    """What the program writes to `fd` until `done(text)` or its end; None when it hangs."""
    raw = b""
    last = time.monotonic()
    while True:
        ready, _, _ = select.select([fd], [], [], 0.2)
        if ready:
            try:
                chunk = os.read(fd, 65536)
            except OSError:  # the terminal's other end closed
                chunk = b""
            if not chunk:
                return raw
            raw += chunk
            last = time.monotonic()
            if done(raw.decode("utf-8", "replace")):
                return raw
        elif process.poll() is not None and not select.select([fd], [], [], 0)[0]:
            return raw
        elif time.monotonic() - last > RUN_LIMIT_S:
            return None


def run(words, typed=None, on_terminal=False):
    """The text that `wine WORDS` writes to standard output and standard error, on a terminal or
    into a pipe; `typed` is typed once the program asks for its path. A program that never ends
    (vt2patch) is ended after its closing notice."""
    command = ["wine"] + words
    asked = lambda text: "ISO:" in text.split("\n")  # the prompt's blank is no character on the screen
    finished = lambda text: NOTICE_END in text
    if on_terminal:
        main, side = pty.openpty()
        fcntl.ioctl(side, termios.TIOCSWINSZ, struct.pack("HHHH", ROWS, COLUMNS, 0, 0))
        process = subprocess.Popen(command, stdin=side, stdout=side, stderr=side, start_new_session=True)
        os.close(side)
        writer = reader = main
    else:
        process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                   start_new_session=True)
        writer = process.stdin.fileno()
        reader = process.stdout.fileno()
    try:
        raw = b""
        if typed is not None:
            part = read_until(reader, process, lambda text: asked(screen_text(text)))
            if part is None:
                return None
            raw += part
            # Wine's console takes the terminal out of its line mode when it starts reading: a line
            # typed before that would be the terminal's own (echoed and dropped).
            hung = time.monotonic() + RUN_LIMIT_S
            while on_terminal and termios.tcgetattr(main)[3] & termios.ICANON:
                if time.monotonic() > hung or process.poll() is not None:
                    return None
                raw += read_some(reader, 0.05)
            os.write(writer, (typed + ("\r" if on_terminal else "\r\n")).encode("utf-8"))
        part = read_until(reader, process, lambda text: finished(screen_text(raw.decode("utf-8", "replace") + text)))
        if part is None:
            return None
        return (raw + part).decode("utf-8", "replace")
    finally:
        end_group(process)
        if on_terminal:
            os.close(main)


def screen_text(text):
    return "\n".join(screen_lines(text))


# --- The cases ---


def make_files(folder):
    """A patch with texts in three scripts, and a sample image with a Japanese name."""
    with open(os.path.join(folder, "data.txt"), "w", encoding="utf-8") as data:
        data.write("Новый текст\n")
    quoted = lambda text: '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'
    with open(os.path.join(folder, "manifest.toml"), "w", encoding="utf-8") as manifest:
        manifest.write(f"author = {quoted(AUTHOR)}\nrevision = 2\n")
        manifest.write("changelog = [" + ", ".join(map(quoted, CHANGELOG)) + "]\n")
        manifest.write("credits = [" + ", ".join(map(quoted, CREDITS)) + "]\n")
        manifest.write('other_info = "Ça marche"\n\n[[items]]\nfile = "0x00001000"\ndata = "data.txt"\n')


def made_by(words):
    """Runs `wine WORDS` to make a file; its output goes to a file, since Wine's own processes that
    the first program of a prefix starts would hold a pipe open."""
    with tempfile.TemporaryFile() as output:
        status = subprocess.run(["wine"] + words, stdin=subprocess.DEVNULL, stdout=output, stderr=output).returncode
        output.seek(0)
        if status != 0:
            print(f"console_text: {' '.join(words)} failed:\n{output.read().decode('utf-8', 'replace')}")
        return status == 0


def main():
    patcher, tool, maker = sys.argv[1:4]
    folder = tempfile.mkdtemp(prefix="vt2-console-")
    failures = []
    try:
        make_files(folder)
        patch = os.path.join(folder, "Перевод.vt2p")
        image = os.path.join(folder, "ディスク é.iso")
        for words in ([tool, "make", windows_path(os.path.join(folder, "manifest.toml")), "-o", windows_path(patch)],
                      [maker, windows_path(image)]):
            if not made_by(words):
                return 1
        missing = windows_path(os.path.join(folder, "Überprüfung ディスク.iso"))
        cases = [
            # name, words, typed path, lines the terminal must show
            ("vt2patch, a typed path that does not open", [patcher, windows_path(patch)], missing,
             [f"Author: {AUTHOR}", f" + {CHANGELOG[0]}", f" + {CHANGELOG[1]}", f"ISO: {missing}",
              f"Unable to open the ISO {missing}"]),
            ("vt2patch, a run to its credits", [patcher, windows_path(patch)], windows_path(image),
             ["Game patched without errors ;)"] + [f" - {line}" for line in CREDITS]),
            ("vt2tool info", [tool, "info", windows_path(patch)], None,
             [f"Author: {AUTHOR}", f"  1. {CHANGELOG[0]}", f"  3. {CREDITS[2]}"]),
            ("vt2tool check", [tool, "check", windows_path(patch), windows_path(image)], None,
             [f"Checking {windows_path(patch)} against {windows_path(image)}"]),
            ("vt2tool info, a patch that does not open", [tool, "info", missing], None,
             [f"Unable to open {missing}"]),
            ("vt2tool, CLI11's own message", [tool, "ls", windows_path(image), "Überzähliges"], None,
             ["The following argument was not expected: Überzähliges"]),
        ]
        for name, words, typed, must_show in cases:
            # A run to the credits patches the image: each run gets a new one.
            shown_runs = []
            for on_terminal in (False, True):
                text = run(words, typed, on_terminal)
                shown_runs.append(text)
                if typed == windows_path(image):
                    os.remove(image)
                    made_by([maker, windows_path(image)])
            piped, on_terminal = shown_runs
            if piped is None or on_terminal is None:
                failures.append(f"{name}: the program hung ({'pipe' if piped is None else 'terminal'})")
                continue
            expected = screen_lines(piped.replace("ISO: ", f"ISO: {typed}\r\n", 1) if typed else piped)
            shown = screen_lines(on_terminal)
            absent = [line for line in must_show if line not in expected]
            if absent:
                failures.append(f"{name}: into a pipe the program did not print {absent}:\n" + "\n".join(expected))
            elif not holds_block(shown, expected):
                failures.append(f"{name}: the terminal shows\n" + "\n".join(shown) +
                                "\n--- where the program printed\n" + "\n".join(expected))
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    for failure in failures:
        print(f"console_text: {failure}\n")
    print(f"console_text: {len(cases) - len(failures)} of {len(cases)} cases show their text on a terminal")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
