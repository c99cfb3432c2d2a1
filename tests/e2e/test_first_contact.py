"""End to end: what a new user meets first. The menu entry, installed with
`cmake --install`, starts the keyer in the settings folder under the user's
config folder, while a start from a terminal keeps the working directory; with
no display the keyer says what is missing. Usage: test_first_contact.py
MARLIVOX_BINARY (the binary of a build directory)"""

import os
import shutil
import subprocess
import tempfile

import harness
from harness import check, check_equal

SETTINGS = "marlivox.cnf"
PREPARE_SURFACE_LINE = "Error: PrepareSurface() command failed."
NEEDS = "MARLIVOX needs an X11 or XWayland display"


def desktop_exec_arguments(value):
    """The argument list of a desktop entry's Exec value: first the escapes of
    every string value (\\s, \\n, \\t, \\r, \\\\), then the quoting of Exec
    (inside double quotes a backslash keeps the next character)."""
    unescaped = []
    chars = iter(value)
    for c in chars:
        if c == "\\":
            n = next(chars, "")
            unescaped.append({"s": " ", "n": "\n", "t": "\t", "r": "\r"}.get(n, n))
        else:
            unescaped.append(c)
    text = "".join(unescaped)
    check("%" not in text.replace("%%", ""), f"Exec has field codes the test does not fill: {text!r}")
    text = text.replace("%%", "%")
    args, current, quoted, started, i = [], [], False, False, 0
    while i < len(text):
        c = text[i]
        if quoted:
            if c == "\\" and i + 1 < len(text):
                i += 1
                current.append(text[i])
            elif c == '"':
                quoted = False
            else:
                current.append(c)
        elif c == '"':
            quoted = started = True
        elif c == " ":
            if started:
                args.append("".join(current))
                current, started = [], False
        else:
            current.append(c)
            started = True
        i += 1
    check(not quoted, f"Exec has an unclosed quote: {text!r}")
    if started:
        args.append("".join(current))
    return args


def install_to(prefix, binary):
    """Installs the build directory of `binary` into `prefix` the way a user
    does, and returns the installed entry's Exec arguments."""
    build_dir = os.path.dirname(os.path.abspath(binary))
    result = subprocess.run(["cmake", "--install", build_dir, "--prefix", prefix],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)
    check_equal(result.returncode, 0, "cmake --install exit code: "
                + result.stdout.decode("utf-8", "replace"))
    entry = os.path.join(prefix, "share", "applications", "marlivox.desktop")
    with open(entry, encoding="utf-8") as f:
        lines = [line.rstrip("\n") for line in f]
    values = [line[len("Exec="):] for line in lines if line.startswith("Exec=")]
    check_equal(len(values), 1, "Exec lines in the installed entry")
    return desktop_exec_arguments(values[0])


def start_and_quit(session, args, cwd, env):
    """Starts the keyer by `args` (as the desktop or a shell would), waits for
    its window (by then it has read or made its settings file), and ends it
    with "Avsluta"."""
    n = len(session.keyers)
    stdout_path = os.path.join(session.tmp, f"keyer{n}.out")
    stderr_path = os.path.join(session.tmp, f"keyer{n}.err")
    with open(stdout_path, "wb") as out, open(stderr_path, "wb") as err:
        process = subprocess.Popen(args, cwd=cwd, env=env, stdout=out, stderr=err,
                                   stdin=subprocess.DEVNULL)
    # The entry's shell replaces itself by the keyer (exec), so the process
    # started is the one whose window turns up.
    keyer = harness.Keyer(session, process, cwd, stdout_path, stderr_path)
    session.keyers.append(keyer)
    keyer.wait_window()
    keyer.click_button("Avsluta")
    check_equal(keyer.wait_exit(), 0, f"exit code of {args[0]} after Avsluta")


def test_menu_start_keeps_settings_in_the_config_folder(binary):
    with harness.Session(binary) as session:
        prefix = os.path.join(session.tmp, "usr")
        exec_args = install_to(prefix, binary)
        home = session.env["HOME"]
        path = os.path.join(prefix, "bin") + os.pathsep + session.env["PATH"]
        # (what, how it is started, working directory, extra environment,
        #  where the settings file must appear)
        configured = os.path.join(session.tmp, "my config")  # a space, to test the quoting
        cases = [
            ("menu, XDG_CONFIG_HOME unset", exec_args, home, {},
             os.path.join(home, ".config", "marlivox")),
            ("menu, XDG_CONFIG_HOME set", exec_args, home, {"XDG_CONFIG_HOME": configured},
             os.path.join(configured, "marlivox")),
            ("terminal", ["marlivox"], session.workdir("terminal"), {},
             os.path.join(session.tmp, "terminal")),
        ]
        for what, args, cwd, extra, settings_dir in cases:
            harness.log(what)
            env = dict(session.env, PATH=path, **extra)  # no XDG_CONFIG_HOME of its own
            start_and_quit(session, args, cwd, env)
            check(os.path.isfile(os.path.join(settings_dir, SETTINGS)),
                  f"{what}: no {SETTINGS} in {settings_dir}")
            check(not os.path.exists(os.path.join(home, SETTINGS)),
                  f"{what}: {SETTINGS} landed in the home folder")
            if what == "terminal":
                check(not os.path.exists(os.path.join(home, ".config", "marlivox", SETTINGS)),
                      "terminal: the settings went to the config folder, not the working directory")
            # The next start of the same kind begins from no settings file.
            os.remove(os.path.join(settings_dir, SETTINGS))


def unused_display():
    """A display name with no X server behind it."""
    for number in range(987, 1100):
        if not (os.path.exists(f"/tmp/.X11-unix/X{number}")
                or os.path.exists(f"/tmp/.X{number}-lock")):
            return f":{number}"
    raise harness.HarnessError("found no unused display number")


def test_no_display_says_what_is_missing(binary):
    missing = unused_display()
    # (DISPLAY, WAYLAND_DISPLAY, QT_QPA_PLATFORM, the second line expected),
    # all on standard error, with exit code 0. A Wayland display alone (no
    # XWayland) is no help: the keyer talks X11 only. Naming the toolkit's X11
    # platform changes nothing.
    cases = [
        (None, None, None, f"{NEEDS}, and DISPLAY is not set."),
        (None, None, "xcb", f"{NEEDS}, and DISPLAY is not set."),
        (missing, None, None, f"{NEEDS}, and DISPLAY={missing} cannot be opened."),
        (None, "wayland-0", None, f"{NEEDS}, and DISPLAY is not set."),
    ]
    for display, wayland, platform, expected in cases:
        tmp = tempfile.mkdtemp(prefix="marlivox-e2e-")
        try:
            runtime = os.path.join(tmp, "runtime")
            os.mkdir(runtime, 0o700)
            env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LC_ALL": "C.UTF-8",
                   "HOME": tmp, "XDG_RUNTIME_DIR": runtime}
            if display is not None:
                env["DISPLAY"] = display
            if wayland is not None:
                env["WAYLAND_DISPLAY"] = wayland
            if platform is not None:
                env["QT_QPA_PLATFORM"] = platform
            result = subprocess.run([os.path.abspath(binary)], cwd=tmp, env=env,
                                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, timeout=harness.DEFAULT_TIMEOUT)
        finally:
            shutil.rmtree(tmp, ignore_errors=True)
        stderr = result.stderr.decode("utf-8", "replace")
        what = f"DISPLAY={display} WAYLAND_DISPLAY={wayland} QT_QPA_PLATFORM={platform}"
        harness.log(f"{what}: code {result.returncode}, stderr {stderr!r}")
        lines = stderr.splitlines()
        check(PREPARE_SURFACE_LINE in lines, f"{what}: no {PREPARE_SURFACE_LINE!r} in {stderr!r}")
        after = lines[lines.index(PREPARE_SURFACE_LINE) + 1:]
        check_equal(after[:1], [expected], f"{what}: the line after the PrepareSurface line")
        check_equal(result.returncode, 0, f"{what}: exit code")


if __name__ == "__main__":
    harness.main([
        test_no_display_says_what_is_missing,
        test_menu_start_keeps_settings_in_the_config_folder,
    ])
