import json
import os

import pytest

LIMIT = 65535  # bytes in one line, its line feed not counted


def write(path, data):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data.encode() if isinstance(data, str) else data)


def sent(relay):
    [req] = relay.requests
    return req.headers["authorization"], json.loads(req.body)


LINES = [
    "\ufeffMIRDAX_FORMAT=html",  # the mark is part of the name
    "# MIRDAX_DESTINATION=commented",
    "   # MIRDAX_DESTINATION=indented comment",
    "",
    "not an assignment",
    "=no name",
    "MIRDAX_KEY = file-key ",
    "MIRDAX_URL={url}",
    "MIRDAX_SERVICE=first",
    "MIRDAX_SERVICE=second",
    "MIRDAX_DESTINATION=",
    "MIRDAX_DESTINATION='d'",
    'MIRDAX_SUBJECT=" spaced \'in\' quotes "',
    "MIRDAX_MESSAGE=a=b # not a comment",
    "export MIRDAX_TEMPLATE=t",
]


@pytest.mark.parametrize("ending,last", [("\n", "\n"), ("\r\n", "\r\n"), ("\r\n", "")],
                         ids=["lf", "crlf", "crlf-no-final-line-feed"])
def test_dot_env_supplies_the_settings(run_tool, relay, tmp_path, ending, last):
    write(tmp_path / ".env", ending.join(LINES).format(url=relay.url()) + last)
    out = run_tool()
    assert (out.status, out.stdout, out.stderr) == (0, b'{"status":"queued"}\n', b"")
    assert sent(relay) == ("Bearer file-key", {
        "service": "first", "destination": "d", "subject": " spaced 'in' quotes ",
        "message": "a=b # not a comment"})


@pytest.mark.parametrize("args,service", [
    (["-env-file", "conf/k.env"], "named"),
    (["--env-file=conf/k.env"], "named"),
    (["-env-file="], "dot"),
    ([], "dot"),
], ids=["option", "double-dash-option", "empty-option", "no-option"])
def test_env_file_option_replaces_dot_env(run_tool, relay, tmp_path, args, service):
    write(tmp_path / ".env", "MIRDAX_SERVICE=dot\nMIRDAX_SUBJECT=dot only\n")
    write(tmp_path / "conf" / "k.env", "MIRDAX_SERVICE=named\n")
    out = run_tool(*args, "-url", relay.url(), "-key", "K", "-message", "m")
    assert (out.status, out.stderr) == (0, b"")
    body = sent(relay)[1]
    assert body["service"] == service
    assert ("subject" in body) == (service == "dot")


@pytest.mark.parametrize("option,variable,line,expected", [
    ("opt", "env", "file", "opt"),
    (None, "env", "file", "env"),
    ("", "env", "file", "env"),
    (None, "", "file", "file"),
    (None, None, "file", "file"),
    (None, None, "", None),
    (None, None, None, None),
], ids=["option", "environment", "empty-option", "empty-variable", "file", "empty-in-file",
        "nowhere"])
def test_precedence(run_tool, relay, tmp_path, option, variable, line, expected):
    if line is not None:
        write(tmp_path / ".env", f"MIRDAX_SERVICE={line}\n")
    args = [] if option is None else [f"-service={option}"]
    env = {} if variable is None else {"MIRDAX_SERVICE": variable}
    out = run_tool("-url", relay.url(), "-key", "K", "-message", "m", *args, env=env)
    assert (out.status, out.stderr) == (0, b"")
    assert sent(relay)[1].get("service") == expected


@pytest.mark.parametrize("setup,loaded", [
    (lambda d: os.symlink("conf/real.env", d / ".env"), True),
    (lambda d: os.symlink("conf/missing.env", d / ".env"), False),
    (lambda d: None, False),
], ids=["symlink", "dangling-symlink", "absent"])
def test_which_dot_env_counts(run_tool, relay, tmp_path, setup, loaded):
    write(tmp_path / "conf" / "real.env", "MIRDAX_SERVICE=linked\n")
    setup(tmp_path)
    out = run_tool("-url", relay.url(), "-key", "K", "-message", "m")
    assert (out.status, out.stderr) == (0, b"")
    assert sent(relay)[1].get("service") == ("linked" if loaded else None)


def make_directory(d):
    (d / ".env").mkdir()
    (d / "sub").mkdir()
    write(d / "plain.env", "MIRDAX_SERVICE=x\n")


LOAD_ERRORS = [
    ([], 'load ".env": read .env: Is a directory', "dot-env-directory"),
    (["-env-file", "x"], 'load "x": open x: No such file or directory', "missing"),
    (["-env-file", "sub"], 'load "sub": read sub: Is a directory', "named-directory"),
    (["-env-file", "plain.env/x"], 'load "plain.env/x": open plain.env/x: Not a directory',
     "file-as-directory"),
    (["-env-file", 'we"ird\\\tname'],
     'load "we\\"ird\\\\\\tname": open we"ird\\\tname: No such file or directory', "quoted-path"),
]


@pytest.mark.parametrize("args,diagnostic", [r[:2] for r in LOAD_ERRORS],
                         ids=[r[2] for r in LOAD_ERRORS])
def test_load_errors(run_tool, relay, tmp_path, args, diagnostic):
    make_directory(tmp_path)
    out = run_tool(*args, env={"MIRDAX_URL": relay.url(), "MIRDAX_KEY": "K",
                               "MIRDAX_MESSAGE": "m"})
    assert (out.status, out.stdout, out.stderr) == (1, b"", diagnostic.encode() + b"\n")
    assert relay.requests == []


SUBJECT = b"MIRDAX_SUBJECT="
LONG_LINES = [
    (SUBJECT + b"s" * (LIMIT - len(SUBJECT)) + b"\n", True, "at-limit"),
    (SUBJECT + b"s" * (LIMIT - len(SUBJECT)), True, "at-limit-last-line"),
    (SUBJECT + b"s" * (LIMIT - 1 - len(SUBJECT)) + b"\r\n", True, "at-limit-with-cr"),
    (SUBJECT + b"s" * (LIMIT - len(SUBJECT)) + b"\r\n", False, "cr-counts"),
    (SUBJECT + b"s" * (LIMIT + 1 - len(SUBJECT)) + b"\n", False, "one-over"),
    (SUBJECT + b"s" * (LIMIT + 1 - len(SUBJECT)), False, "one-over-last-line"),
    (b"#" * (LIMIT + 1) + b"\n", False, "long-comment"),
    (b"x" * (4 << 20), False, "megabytes"),
]


@pytest.mark.parametrize("line,accepted", [r[:2] for r in LONG_LINES],
                         ids=[r[2] for r in LONG_LINES])
def test_line_length_limit(run_tool, relay, tmp_path, line, accepted):
    # The lines around the long one must not change the outcome.
    ends = line.endswith(b"\n")
    after = b"MIRDAX_FORMAT=after\n" if ends else b""
    write(tmp_path / ".env", b"MIRDAX_SERVICE=before\n" + line + after)
    out = run_tool("-url", relay.url(), "-key", "K", "-message", "m")
    if accepted:
        assert (out.status, out.stderr) == (0, b"")
        subject = "s" * (LIMIT - len(SUBJECT) - line.count(b"\r"))
        expected = {"service": "before", "subject": subject, "message": "m"}
        if ends:
            expected["format"] = "after"
        assert sent(relay)[1] == expected
    else:
        assert (out.status, out.stdout) == (1, b"")
        assert out.stderr.startswith(b'load ".env": ')
        assert out.stderr.endswith(b"\n") and out.stderr.count(b"\n") == 1
        assert relay.requests == []
