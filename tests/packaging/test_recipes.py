"""The recipes of README.md, run as written against the relay stand-in.

Paths under /etc/korvenna/ are moved into a temporary directory and the
service's URL comes from MIRDAX_URL, which wins over the env files; nothing
else in a recipe is changed.
"""

import json
import os
import re
import shlex
import socket
import stat

import pytest

from helpers import BINARY, ROOT, need, run
from relay import Reply  # beside the cli tests; helpers puts them on sys.path
from tools import need_module, scrubbed


def recipes():
    """Code blocks of the Recipes section by their first comment line."""
    text = (ROOT / "README.md").read_text()
    section = text.split("\n## Recipes\n", 1)[1].split("\n## ", 1)[0]
    found = {}
    for body in re.findall(r"^```\w*\n(.*?)^```$", section, re.M | re.S):
        found[re.search(r"^\s*# (.*)$", body, re.M).group(1)] = body
    return found


def recipe(heading):
    [body] = [b for h, b in recipes().items() if h.startswith(heading)]
    return body


def commands(body):
    return [line for line in body.splitlines() if line.strip() and not line.startswith("#")]


def sent(relay):
    return [(r.headers["authorization"], json.loads(r.body)) for r in relay.requests]


@pytest.fixture
def place(tmp_path, clean_relay, monkeypatch):
    """A machine to run recipes on: the built korvenna first in PATH, an empty
    environment for it but for the relay's URL, and /etc/korvenna moved."""
    for name in list(os.environ):
        if scrubbed(name):
            monkeypatch.delenv(name)
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    monkeypatch.setenv("PATH", os.pathsep.join([str(bin_dir), str(BINARY.parent),
                                                os.environ["PATH"]]))
    monkeypatch.setenv("MIRDAX_URL", clean_relay.url())
    monkeypatch.chdir(tmp_path)
    etc = tmp_path / "etc" / "korvenna"
    etc.mkdir(parents=True)

    class Place:
        root = tmp_path
        bin = bin_dir
        relay = clean_relay

        @staticmethod
        def localize(text):
            return text.replace("/etc/korvenna/", f"{etc}/")

        @staticmethod
        def write(path, text, mode=0o644):
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text)
            path.chmod(mode)
            return path

    return Place


HOST = socket.gethostname()
JOB = ["sh", "-c", "echo copying; echo 'disk full' >&2; exit 3"]


@pytest.mark.parametrize("job, reply, status, messages, diagnostic", [
    (JOB, Reply(), 3, ["exit status 3\ncopying\ndisk full"], ""),
    (["true"], Reply(), 0, [], ""),
    (JOB, Reply(503, b"down"), 3, ["exit status 3\ncopying\ndisk full"], "error 503: down\n"),
], ids=["job-fails", "job-succeeds", "service-refuses"])
def test_cron_wrapper(place, job, reply, status, messages, diagnostic):
    script = recipe("/usr/local/bin/report-failure")
    place.write(place.bin / "report-failure", place.localize(script), 0o755)
    place.write(place.root / "etc/korvenna/cron.env", recipe("/etc/korvenna/cron.env"), 0o600)
    place.relay.script(reply)
    out = run("report-failure", *job)
    assert (out.returncode, out.stdout, out.stderr.decode()) == (status, b"", diagnostic)
    assert sent(place.relay) == [
        ("Bearer sk-live-...", {"service": "ops", "destination": "#cron",
                                "subject": f"{HOST}: {job[0]} failed", "message": m})
        for m in messages]


def test_cron_line_runs_the_wrapper_as_root():
    lines = commands(recipe("/etc/cron.d/"))
    [entry] = [c for c in lines if not re.match(r"\w+=", c)]
    minute, hour, day, month, weekday, user, command = entry.split(None, 6)
    assert all(re.fullmatch(r"[\d*,/-]+", f) for f in (minute, hour, day, month, weekday))
    assert (user, command.split()[0]) == ("root", "/usr/local/bin/report-failure")
    # cron's own PATH lacks /usr/local/bin, where the static executable goes;
    # the package's is /usr/bin.
    [path] = [c.split("=", 1)[1] for c in lines if c.startswith("PATH=")]
    assert {"/usr/local/bin", "/usr/bin"} <= set(path.split(":"))


def unit_files(place):
    units = place.root / "units"
    template = place.write(units / "report-failure@.service",
                           recipe("/etc/systemd/system/report-failure@.service"))
    place.write(units / "nightly-backup.service.d" / "report-failure.conf",
                recipe("/etc/systemd/system/nightly-backup.service.d/"))
    place.write(units / "nightly-backup.service",
                "[Unit]\nDescription=Nightly backup\n\n[Service]\nType=oneshot\n"
                "ExecStart=/bin/false\n")
    return units, template


def test_systemd_units_verify(place):
    need("systemd-analyze")
    units, _ = unit_files(place)
    # The instance that OnFailure=report-failure@%n.service names.
    for unit in ("nightly-backup.service", "report-failure@nightly-backup.service.service"):
        out = run("systemd-analyze", "verify", "--man=no", units / unit)
        assert (out.returncode, out.stderr.decode()) == (0, ""), unit


def test_systemd_unit_sends_the_failed_units_status(place):
    _, template = unit_files(place)
    place.write(place.root / "etc/korvenna/systemd.env", recipe("/etc/korvenna/cron.env"), 0o600)
    # What systemctl would print; the arguments it got are kept for the check.
    place.write(place.bin / "systemctl",
                '#!/bin/sh\necho "$@" > "$0.args"\n'
                'printf "x %s - Nightly backup\\n     Active: failed\\n\\n" "$5"\nexit 3\n', 0o755)
    # A backslash at a line's end joins it to the next, as systemd reads it.
    lines = template.read_text().replace("\\\n", " ").splitlines()
    [exec_start] = [line.split("=", 1)[1] for line in lines if line.startswith("ExecStart=")]
    specifiers = {"%i": "nightly-backup.service", "%H": HOST}
    for specifier, value in specifiers.items():
        exec_start = exec_start.replace(specifier, value)
    out = run(*shlex.split(place.localize(exec_start)))
    assert (out.returncode, out.stderr) == (0, b"")
    assert (place.bin / "systemctl.args").read_text() == \
        "status --full --lines=30 --no-pager nightly-backup.service\n"
    assert sent(place.relay) == [
        ("Bearer sk-live-...", {"service": "ops", "destination": "#cron",
                                "subject": f"{HOST}: nightly-backup.service failed",
                                "message": "x nightly-backup.service - Nightly backup\n"
                                           "     Active: failed"})]


def test_ci_step_reports_the_failed_build(place):
    yaml = need_module("yaml", "python3-yaml", group="packaging")
    [step] = yaml.safe_load(recipe(".github/workflows/"))
    assert step["if"] == "failure()"
    assert step["env"]["MIRDAX_KEY"] == "${{ secrets.MIRDAX_KEY }}"
    assert step["env"]["MIRDAX_URL"].startswith("https://")
    # The checkout's .env is the pull request's: it must not steer the key.
    place.write(place.root / ".env", "HTTP_PROXY=http://127.0.0.1:9\nMIRDAX_TEMPLATE=stolen\n")
    env = dict(os.environ, **step["env"])
    env.update(MIRDAX_URL=place.relay.url(), MIRDAX_KEY="ci-secret", GITHUB_REPOSITORY="acme/app",
               GITHUB_WORKFLOW="build", GITHUB_REF_NAME="main", GITHUB_SHA="0123abc",
               GITHUB_SERVER_URL="https://ci.example", GITHUB_RUN_ID="42")
    # How the runner starts a `run` step.
    out = run("bash", "--noprofile", "--norc", "-eo", "pipefail", "-c", step["run"], env=env)
    assert (out.returncode, out.stderr) == (0, b"")
    assert sent(place.relay) == [
        ("Bearer ci-secret", {"service": "ops", "destination": "#builds",
                              "subject": "Build failed: acme/app",
                              "message": "build failed on main (0123abc): "
                                         "https://ci.example/acme/app/actions/runs/42"})]


def test_piped_output_becomes_the_message(place, monkeypatch):
    monkeypatch.setenv("MIRDAX_KEY", "sk-test")
    disk, load = commands(recipe("the output of a command"))
    for line in (disk, load):
        out = run("bash", "-c", line)
        assert (out.returncode, out.stderr) == (0, b"")
    expected_disk = run("df", "-h", "/").stdout.decode().rstrip("\n")
    [(_, first), (_, second)] = sent(place.relay)
    assert first == {"service": "ops", "subject": f"Disk usage on {HOST}",
                     "message": expected_disk}
    assert second["subject"] == f"Load on {HOST}"
    assert "load average" in second["message"] and "Mem:" in second["message"]
    assert not second["message"].endswith("\n")


def test_profiles_pick_the_env_file(place, monkeypatch):
    home = place.root / "home"
    monkeypatch.setenv("HOME", str(home))
    for name in ("ops", "team"):
        path = f"~/.config/korvenna/{name}.env"
        env_file = place.write(home / ".config/korvenna" / f"{name}.env", recipe(path), 0o600)
        assert stat.S_IMODE(env_file.stat().st_mode) == 0o600
    script = "shopt -s expand_aliases\n" + recipe("~/.bashrc") + recipe("sending through")
    out = run("bash", "--norc", "--noprofile", "-c", script)
    assert (out.returncode, out.stderr) == (0, b"")
    key = "Bearer sk-live-..."
    assert sent(place.relay) == [
        (key, {"service": "ops", "destination": "#alerts", "message": "Backup finished"}),
        (key, {"service": "chat", "destination": "#team", "subject": "Release",
               "message": "<b>1.4</b> is out", "format": "html"}),
        (key, {"service": "ops", "destination": "#oncall", "message": "Paging test"}),
    ]
