"""End to end: the settings file where the directory is read-only, on a full
disk and beside a planted link; a message in lower case from the file; "Kör"
with nothing to send; the X server going away and an 8-bit display.
Usage: test_mends.py MARLIVOX_BINARY"""

import errno
import os
import pwd
import select
import shutil
import signal
import subprocess
import time

import harness
from harness import check, check_equal
from test_keying import STATUS, settings_file, wait_status
from test_settings import (DEFAULT_FIELDS, DEFAULT_FILE, SAVED, SAVED_FILE, check_fields,
                           no_information_boxes, read_file, save_and_read_box)


def write_file(workdir, data):
    with open(os.path.join(workdir, "marlivox.cnf"), "wb") as f:
        f.write(data)


def test_save_in_a_read_only_directory_rewrites_the_file(binary):
    # The directory lets the keyer make no new file; the file itself is the
    # keyer's to write. As root, permissions do not stop writes, so the keyer
    # then runs as the unprivileged user "nobody", who owns the file only.
    with harness.Session(binary) as session:
        workdir = session.workdir()
        path = os.path.join(workdir, "marlivox.cnf")
        write_file(workdir, DEFAULT_FILE)
        user = None
        if os.geteuid() == 0:
            user = "nobody"
            entry = pwd.getpwnam(user)
            os.chown(path, entry.pw_uid, entry.pw_gid)
            os.chmod(path, 0o644)
            os.chmod(workdir, 0o755)
        else:
            os.chmod(path, 0o644)
            os.chmod(workdir, 0o555)
        try:
            keyer = session.start_keyer(workdir, user=user)
            no_information_boxes(keyer)
            keyer.set_field(19, "60")
            check_equal(save_and_read_box(keyer), SAVED, "message after Spara")
            check_equal(read_file(workdir), SAVED_FILE.replace(b"MV002    50", b"MV002    60"),
                        "the file after Spara")
            check_equal(sorted(os.listdir(workdir)), ["marlivox.cnf"], "files in the directory")
            keyer.click_button("Avsluta")
            check_equal(keyer.wait_exit(), 0, "exit code after Avsluta")
        finally:
            os.chmod(workdir, 0o755)


def fill(directory):
    """Writes a file in `directory` until its file system is full."""
    fd = os.open(os.path.join(directory, "filler"), os.O_WRONLY | os.O_CREAT, 0o644)
    try:
        while True:
            os.write(fd, b"\0" * 4096)
    except OSError as e:
        check_equal(e.errno, errno.ENOSPC, "the error that ended the filling")
    finally:
        os.close(fd)


def test_first_start_on_a_full_disk_leaves_no_file(binary):
    # A small tmpfs of our own, filled up. Mounting needs root; elsewhere the
    # same fault is covered by the logic tests with an injected failure.
    if os.geteuid() != 0:
        harness.log("SKIP: mounting a full file system needs root")
        return
    with harness.Session(binary) as session:
        disk = session.mkdir("disk")
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k,mode=0755", "tmpfs",
                                  disk], stderr=subprocess.PIPE)
        if mounted.returncode != 0:
            harness.log("SKIP: cannot mount a tmpfs here:",
                        mounted.stderr.decode("utf-8", "replace").strip())
            return
        try:
            workdir = os.path.join(disk, "work")
            os.mkdir(workdir)
            fill(disk)
            keyer = session.start_keyer(workdir, wait_window=False)
            # Each of the ten lookups says that the file cannot be opened.
            # The main window is not up yet, so each box is answered on its own.
            for _ in range(10):
                box = keyer.wait_box("Information")
                session.xdotool("windowfocus", "--sync", str(box))
                keyer.sync(box)
                keyer.key("Return")
                harness.wait_until(lambda: all(w != box for w, _ in keyer.windows()),
                                   harness.DEFAULT_TIMEOUT, "the box to close")
            keyer.wait_window()
            check_equal(os.listdir(workdir), [], "files left by the failed first start")
            check_fields(keyer, {n: "" for n in DEFAULT_FIELDS}, "after the failed first start")
            keyer.click_button("Avsluta")
            check_equal(keyer.wait_exit(), 0, "exit code after Avsluta")

            os.unlink(os.path.join(disk, "filler"))
            keyer = session.start_keyer(workdir)
            no_information_boxes(keyer)
            check_equal(read_file(workdir), DEFAULT_FILE, "the file of the start with room")
            check_fields(keyer, DEFAULT_FIELDS, "on the start with room")
            keyer.click_button("Avsluta")
            check_equal(keyer.wait_exit(), 0, "exit code after Avsluta")
        finally:
            for keyer in session.keyers:
                keyer.stop()
            subprocess.run(["umount", disk])


def test_save_never_writes_through_a_planted_link(binary):
    # Anyone who can write the directory may plant a hard link to another of
    # the user's files under a name of the save's temporary pattern, as if a
    # keyer that has ended had left it: the save's sweep of leftovers must
    # neither write through it nor remove it.
    with harness.Session(binary) as session:
        workdir = session.workdir()
        write_file(workdir, DEFAULT_FILE)
        victim = os.path.join(session.tmp, "victim")
        with open(victim, "wb") as f:
            f.write(b"someone else's file\n")
        ended = subprocess.Popen(["true"])
        ended.wait()
        planted = f"marlivox.cnf.tmp-{ended.pid}-0-0123456789abcdef"
        os.link(victim, os.path.join(workdir, planted))
        keyer = session.start_keyer(workdir)
        check_equal(save_and_read_box(keyer), SAVED, "message after Spara")
        with open(victim, "rb") as f:
            check_equal(f.read(), b"someone else's file\n", "the linked file after Spara")
        check_equal(sorted(os.listdir(workdir)), ["marlivox.cnf", planted],
                    "files in the directory")
        check_equal(os.stat(victim).st_nlink, 2, "links of the planted file")
        keyer.press_escape()
        check_equal(keyer.wait_exit(), 0, "exit code after Escape")


def test_kor_with_nothing_to_send_says_klart(binary):
    # A count of 0 sends nothing, so the tone of 0 is never used: no refusal.
    with harness.Session(binary) as session:
        workdir = session.workdir()
        write_file(workdir, settings_file(0, 50, "E", 0, 2000, 0, 1000))
        keyer = session.start_keyer(workdir)
        keyer.click_button("Kör")
        keyer.sync()

        def klart():
            return keyer.read_text(8) == "Klart"
        harness.wait_until(klart, 2 * harness.DEFAULT_TIMEOUT, "the status 'Klart'", interval=0.5)
        no_information_boxes(keyer)
        keyer.press_escape()
        check_equal(keyer.wait_exit(), 0, "exit code after Escape")


def test_message_from_the_file_is_shown_as_stored(binary):
    stored = "vvv de sm0abc ß"
    with harness.Session(binary) as session:
        workdir = session.workdir()
        write_file(workdir, settings_file(800, 50, stored, 4000, 2000, 73, 1000))
        keyer = session.start_keyer(workdir)
        check_equal(keyer.read_field(21), stored, "field 21 from the file")
        # Typed letters still become capitals, where they go in.
        x, y, w, h = harness.FIELDS[21]
        keyer.click(x + 10, y + h // 2)
        keyer.key("End")
        keyer.type_text(" k")
        keyer.sync()
        shown = keyer.read_field(21)
        check_equal(shown, stored + " K", "field 21 after typing")
        check_equal(save_and_read_box(keyer), SAVED, "message after Spara")
        line = [l for l in read_file(workdir).split(b"\r\n") if l.startswith(b"MV003")]
        check_equal(line, [b"MV003    " + shown.encode()], "the message line after Spara")
        keyer.press_escape()
        check_equal(keyer.wait_exit(), 0, "exit code after Escape")


def meaning(data):
    """What a start reads from the settings file's bytes: the ten keys looked
    up in turn, the last matching line winning, a missing key keeping the
    value found before it."""
    lines = data.decode("utf-8", "replace").replace("\r\n", "\n").replace("\r", "\n")
    lines = lines.split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    values, result = [], ""
    for n in range(1, 11):
        key = f"MV{n:03d}"
        for line in lines:
            if line[:9].rstrip(" ") == key:
                result = line[9:]
        values.append(result)
    return values


def slow_down(session, keyer, delays):
    """Holds each of the keyer's system calls named in `delays` that many ms
    before it runs: strace attached to every thread of the running keyer."""
    injections = [f"-e inject={call}:delay_enter={ms * 1000}" for call, ms in delays.items()]
    tracer = session._spawn("strace", ["strace", "-f", "-qq", "-o", "/dev/null", "-p",
                                       str(keyer.pid), "-e", "trace=" + ",".join(delays)]
                            + " ".join(injections).split(), stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)

    def attached():
        with open(f"/proc/{keyer.pid}/status") as f:
            return any(line.startswith("TracerPid:") and line.split()[1] != "0" for line in f)
    harness.wait_until(attached, 10, "strace to attach")
    time.sleep(0.3)  # its other threads
    return tracer


def kill_during_saves(binary, read_only, delays, longest_s, rounds):
    """Saves that a kill cuts short at a random moment, with the file system
    slowed; after each, a start must read all old values or all new ones.
    Returns the session's directory listing after one more, whole, save."""
    random = __import__("random").Random(19)
    old = settings_file(700, 40, "A" * 3000, 4000, 2000, 73, 1000)
    with harness.Session(binary) as session:
        workdir = session.workdir()
        path = os.path.join(workdir, "marlivox.cnf")
        user = None
        if read_only:
            if os.geteuid() == 0:
                user = "nobody"
                entry = pwd.getpwnam(user)
            os.chmod(workdir, 0o755 if user else 0o555)
        outcomes = []
        for n in range(rounds):
            if read_only:
                os.chmod(workdir, 0o755)
            write_file(workdir, old)
            if user:
                os.chown(path, entry.pw_uid, entry.pw_gid)
            elif read_only:
                os.chmod(workdir, 0o555)
            keyer = session.start_keyer(workdir, user=user)
            keyer.set_field(21, "B")
            keyer.set_field(23, str(n))
            new = settings_file(700, 40, "B", n, 2000, 73, 1000)
            tracer = slow_down(session, keyer, delays)
            keyer.click_button("Spara")
            time.sleep(random.uniform(0, longest_s))
            os.kill(keyer.pid, signal.SIGKILL)
            keyer.wait_exit()
            tracer.wait(10)
            got = meaning(read_file(workdir))
            new_values = meaning(new)[:7] + [meaning(new)[6]] * 3
            outcome = "old" if got == meaning(old) else "new" if got == new_values else "mixed"
            outcomes.append(outcome)
            check(outcome != "mixed", f"round {n}: a start reads {got!r}")
        leftovers = sorted(os.listdir(workdir))
        harness.log("after each kill (old or new):", outcomes, "names:", leftovers)
        keyer = session.start_keyer(workdir, user=user)
        check_equal(save_and_read_box(keyer), SAVED, "message after Spara")
        keyer.press_escape()
        check_equal(keyer.wait_exit(), 0, "exit code after Escape")
        # The fields showed what the last killed save left, and were saved.
        check_equal(meaning(read_file(workdir))[:7], got[:7], "the file after the last save")
        return sorted(os.listdir(workdir))


def test_kills_during_a_slowed_save_leave_no_temporary_files(binary):
    names = kill_during_saves(binary, read_only=False, longest_s=1.0, rounds=8,
                              delays={"fsync": 150, "linkat": 150, "rename": 150,
                                      "ftruncate": 150})
    check_equal(names, ["marlivox.cnf"], "files in the directory after the next save")


def test_kills_during_a_slowed_save_in_place_leave_all_old_or_all_new(binary):
    names = kill_during_saves(binary, read_only=True, longest_s=1.0, rounds=8,
                              delays={"fsync": 100, "pwrite64": 50, "ftruncate": 400})
    check_equal(names, ["marlivox.cnf"], "files in the directory")


def test_window_answers_pings_during_a_test_at_unit_1(binary):
    # 2000 letters E at 1 ms units: a dot and a letter gap, 4 ms per letter,
    # 8 s in all, keyed in sleeps of 1 and 3 ms. The window is pinged all the
    # while and must answer every ping.
    message = "E" * 2000
    with harness.Session(binary) as session:
        workdir = session.workdir()
        write_file(workdir, settings_file(800, 1, message, 0, 2000, 1, 0))
        keyer = session.start_keyer(workdir)
        keyer.click_button("Test")
        clicked = time.monotonic()
        replies = []
        while time.monotonic() - clicked < 6:
            sent = time.monotonic()
            answered = keyer.ping_ok(timeout=1.0)
            replies.append((round(sent - clicked, 2), answered, round(time.monotonic() - sent, 3)))
        harness.log("pings during the Test (sent s, answered, reply s):", replies)
        wait_status(keyer, "Klart")
        took = time.monotonic() - clicked
        harness.log(f"the Test took {took:.1f} s")
        check(took >= 7, f"the Test ended after {took:.1f} s, before the pings were over")
        check(len(replies) >= 6, f"only {len(replies)} pings in 6 s")
        check(all(answered for _, answered, _ in replies),
              f"pings not answered within 1 s during the Test: {replies}")
        keyer.press_escape()
        check_equal(keyer.wait_exit(), 0, "exit code after Escape")


def test_x_server_going_away_ends_with_code_0(binary):
    with harness.Session(binary) as session:
        keyer = session.start_keyer(session.workdir())
        xvfb = [p for name, p in session.processes if name == "Xvfb"][0]
        xvfb.kill()
        xvfb.wait()
        started = time.monotonic()
        code = keyer.wait_exit(timeout=10)
        harness.log(f"ended {time.monotonic() - started:.2f} s after the X server, "
                    f"stderr {keyer.stderr()!r}")
        check_equal(code, 0, "exit code after the X server went away")


def start_xvfb(session, screen):
    """One more X server of this session with the given screen; its display."""
    read_end, write_end = os.pipe()
    try:
        session._spawn("Xvfb " + screen, ["Xvfb", "-displayfd", str(write_end), "-screen", "0",
                                         screen, "-nolisten", "tcp", "-noreset"],
                       pass_fds=(write_end,), stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
    finally:
        os.close(write_end)
    number = b""
    while not number.endswith(b"\n"):
        check(select.select([read_end], [], [], harness.DEFAULT_TIMEOUT)[0],
              "Xvfb did not report its display")
        chunk = os.read(read_end, 16)
        check(chunk, "Xvfb ended without reporting its display")
        number += chunk
    os.close(read_end)
    return ":" + number.decode().strip()


def test_8_bit_display_reports_and_ends_with_code_0(binary):
    # The toolkit opens a window on an 8-bit display but cannot paint in it,
    # so the message goes to standard error, as with no display at all.
    with harness.Session(binary) as session:
        env = dict(session.env)
        env["DISPLAY"] = start_xvfb(session, "1280x1024x8")
        keyer = session.start_keyer(session.workdir(), env=env, wait_window=False)
        code = keyer.wait_exit(timeout=30)
        stderr = keyer.stderr()
        harness.log(f"8-bit display: code {code}, stderr {stderr!r}")
        check("Error: PrepareSurface() command failed." in stderr,
              f"the PrepareSurface message is not on standard error: {stderr!r}")
        check_equal(code, 0, "exit code on an 8-bit display")


if __name__ == "__main__":
    harness.main([
        test_save_in_a_read_only_directory_rewrites_the_file,
        test_first_start_on_a_full_disk_leaves_no_file,
        test_save_never_writes_through_a_planted_link,
        test_kor_with_nothing_to_send_says_klart,
        test_message_from_the_file_is_shown_as_stored,
        test_kills_during_a_slowed_save_leave_no_temporary_files,
        test_kills_during_a_slowed_save_in_place_leave_all_old_or_all_new,
        test_window_answers_pings_during_a_test_at_unit_1,
        test_x_server_going_away_ends_with_code_0,
        test_8_bit_display_reports_and_ends_with_code_0,
    ])
