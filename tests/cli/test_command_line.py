import json
import os

import pytest

from conftest import BINARY, DEFAULT_URL
from relay import closed_port

OPTIONS = [  # name, usage text; listed in byte order of name
    ("destination", "target destination (env: MIRDAX_DESTINATION)"),
    ("env-file", "path to .env file (default: .env if it exists)"),
    ("format", "message format: markdown (default) or html (env: MIRDAX_FORMAT)"),
    ("key", "API key (env: MIRDAX_KEY)"),
    ("message", 'message text (env: MIRDAX_MESSAGE); use "-" to read from stdin'),
    ("service", "target service name (env: MIRDAX_SERVICE)"),
    ("subject", "optional subject / title prepended as bold (env: MIRDAX_SUBJECT)"),
    ("template", "template name (env: MIRDAX_TEMPLATE)"),
    ("url", f"API base URL (env: MIRDAX_URL, default: {DEFAULT_URL})"),
]


def usage(program=BINARY):
    lines = [f"Usage of {program}:\n"]
    for name, text in OPTIONS:
        lines.append(f"  -{name} string\n    \t{text}\n")
    return "".join(lines).encode()


@pytest.fixture
def broken_env_file(tmp_path):
    """A .env that fails to load the moment anything tries to read it."""
    (tmp_path / ".env").mkdir()


@pytest.mark.parametrize("program", [BINARY, "korvenna", "./bin/k v", "x"],
                         ids=["path", "bare", "space", "short"])
def test_usage_listing_names_the_program(run_tool, program):
    out = run_tool("-help", argv0=program)
    assert (out.status, out.stdout, out.stderr) == (0, b"", usage(program))


HELP = [
    (["-h"], "h"),
    (["-help"], "help"),
    (["--h"], "double-dash-h"),
    (["--help"], "double-dash-help"),
    (["-help=yes"], "help-with-value"),
    (["-service", "ops", "-h", "-verbose"], "after-valid-options"),
    (["-h", "-key"], "before-a-missing-value"),
    (["-h", "Disk", "full"], "words-after-help"),
]


@pytest.mark.parametrize("args", [a for a, _ in HELP], ids=[i for _, i in HELP])
def test_help_prints_only_the_usage(run_tool, relay, broken_env_file, directory_fd, args):
    # Both the env file and standard input would fail if anything read them.
    env = {"MIRDAX_KEY": "K", "MIRDAX_MESSAGE": "-", "MIRDAX_URL": relay.url()}
    out = run_tool(*args, env=env, stdin=directory_fd)
    assert (out.status, out.stdout, out.stderr) == (0, b"", usage())
    assert relay.requests == []


VERSION = [
    (["-version"], "single-dash"),
    (["--version"], "double-dash"),
    (["-version=yes", "-key"], "with-value-before-a-missing-value"),
    (["-service", "ops", "--version", "-verbose"], "after-valid-options"),
]


@pytest.mark.parametrize("args", [a for a, _ in VERSION], ids=[i for _, i in VERSION])
def test_version_names_the_tool_and_its_libraries(run_tool, relay, broken_env_file, directory_fd,
                                                  args):
    env = {"MIRDAX_KEY": "K", "MIRDAX_MESSAGE": "-", "MIRDAX_URL": relay.url()}
    out = run_tool(*args, env=env, stdin=directory_fd)
    assert (out.status, out.stderr) == (0, b"")
    lines = out.stdout.decode().splitlines()
    assert lines[0].startswith("korvenna ") and lines[1].startswith("libcurl ")
    names = [line.split(" ")[0] for line in lines]
    assert len(names) == len(set(names)) and all(len(line.split(" ")) == 2 for line in lines)
    assert relay.requests == []


def test_version_comes_after_an_earlier_error(run_tool):
    out = run_tool("-verbose", "-version")
    assert out.status == 2 and out.stdout == b""


PARSE_ERRORS = [
    (["---service=ops"], "bad flag syntax: ---service=ops", "three-dashes"),
    (["-=ops"], "bad flag syntax: -=ops", "empty-name-with-value"),
    (["--=x"], "bad flag syntax: --=x", "double-dash-empty-name"),
    (["-verbose"], "flag provided but not defined: -verbose", "undefined"),
    (["--verbose=1"], "flag provided but not defined: -verbose", "undefined-with-value"),
    (["-Key", "K"], "flag provided but not defined: -Key", "names-are-case-sensitive"),
    (["-H"], "flag provided but not defined: -H", "capital-h-is-not-help"),
    (["-key"], "flag needs an argument: -key", "missing-value"),
    (["-service", "ops", "--key"], "flag needs an argument: -key", "missing-value-double-dash"),
    (["-verbose", "-h"], "flag provided but not defined: -verbose", "error-before-help"),
    (["---key=sk-1"], "bad flag syntax: ---key=***", "key-value-not-shown"),
    (["----keys=a"], "bad flag syntax: ----keys=a", "other-values-shown"),
]


@pytest.mark.parametrize("args,message", [(a, m) for a, m, _ in PARSE_ERRORS],
                         ids=[i for _, _, i in PARSE_ERRORS])
def test_parse_errors_print_message_and_usage(run_tool, relay, broken_env_file, args, message):
    # Everything needed for a send comes before the bad argument.
    out = run_tool("-url", relay.url(), "-key", "K", "-message", "hi", *args)
    assert (out.status, out.stdout) == (2, b"")
    assert out.stderr == message.encode() + b"\n" + usage()
    assert relay.requests == []


BASE = {"MIRDAX_KEY": "env-key", "MIRDAX_SERVICE": "env-service", "MIRDAX_MESSAGE": "env-message"}

PRECEDENCE = [
    # args, environment on top of BASE, expected key, expected body
    ([], {}, "env-key", {"service": "env-service", "message": "env-message"}, "environment"),
    (["-key", "opt-key", "-service", "opt", "-message", "m"], {}, "opt-key",
     {"service": "opt", "message": "m"}, "options-win"),
    (["-service=", "-key", ""], {}, "env-key",
     {"service": "env-service", "message": "env-message"}, "empty-option-is-not-given"),
    (["-service", "a", "--service=b"], {}, "env-key",
     {"service": "b", "message": "env-message"}, "last-value-wins"),
    (["-service", "-x", "-message", "-h"], {}, "env-key",
     {"service": "-x", "message": "-h"}, "value-is-the-next-argument"),
    (["x", "-service", "ops"], {}, "env-key",
     {"service": "env-service", "message": "env-message"}, "scan-stops-at-a-word"),
    (["-service", "ops", "-", "-message", "m"], {}, "env-key",
     {"service": "ops", "message": "env-message"}, "scan-stops-at-a-dash"),
    (["", "-service", "ops"], {}, "env-key",
     {"service": "env-service", "message": "env-message"}, "scan-stops-at-an-empty-argument"),
    (["-service=a=b", "-message=", "-message", "=m"], {}, "env-key",
     {"service": "a=b", "message": "=m"}, "value-keeps-equals-signs"),
    (["--", "-service", "ops"], {}, "env-key",
     {"service": "env-service", "message": "env-message"}, "scan-stops-after-double-dash"),
    ([], {"MIRDAX_SERVICE": ""}, "env-key", {"message": "env-message"}, "empty-variable-is-unset"),
    ([], {"MIRDAX_KEY": "  ", "MIRDAX_MESSAGE": " "}, "  ", {"service": "env-service",
                                                             "message": " "}, "spaces-count"),
    ([], {"MIRDAX_DESTINATION": "d", "MIRDAX_SUBJECT": "s", "MIRDAX_FORMAT": "html",
          "MIRDAX_TEMPLATE": "t"}, "env-key",
     {"service": "env-service", "destination": "d", "subject": "s", "message": "env-message",
      "format": "html", "template": "t"}, "every-variable"),
    (["-destination", "D", "-subject", "S", "-format", "F", "-template", "T"],
     {"MIRDAX_DESTINATION": "d", "MIRDAX_SUBJECT": "s", "MIRDAX_FORMAT": "f",
      "MIRDAX_TEMPLATE": "t"}, "env-key",
     {"service": "env-service", "destination": "D", "subject": "S", "message": "env-message",
      "format": "F", "template": "T"}, "every-option"),
]

# The warning for the rows of PRECEDENCE that leave arguments after the scan.
IGNORED = {
    ("x", "-service", "ops"): b'"x" "-service" "ops"',
    ("-service", "ops", "-", "-message", "m"): b'"-" "-message" "m"',
    ("", "-service", "ops"): b'"" "-service" "ops"',
    ("--", "-service", "ops"): b'"-service" "ops"',
}
IGNORED = {args: b"warning: arguments after the options are ignored: " + names +
           b" (quote a value that has spaces)\n" for args, names in IGNORED.items()}


def test_words_after_the_options_are_named_before_anything_else(run_tool, relay,
                                                                broken_env_file):
    out = run_tool("-url", relay.url(), "-key", "sk-SECRET", "-message", "Disk", "full", "on",
                   "/var", "sk-SECRET")
    assert out.status == 1
    assert out.stderr == (b'warning: arguments after the options are ignored: "full" "on" '
                          b'"/var" "***" (quote a value that has spaces)\n'
                          b'load ".env": read .env: Is a directory\n')
    assert relay.requests == []


# Secrets among the ignored arguments, or known only from the env file.
IGNORED_SECRETS = [
    (["-message", "hi", "there", "-key", "sk-IGNORED-1"], "", "ignored-key-option"),
    (["-message", "hi", "there", "--key=sk-IGNORED-1"], "", "ignored-key-inline"),
    (["-message", "hi", "http://u:sk-IGNORED-1@h/"], "", "ignored-url-password"),
    (["-message", "hi", "sk-IGNORED-1"], "MIRDAX_KEY=sk-IGNORED-1\n", "key-from-env-file"),
]


@pytest.mark.parametrize("args,env_file,_", IGNORED_SECRETS, ids=[r[2] for r in IGNORED_SECRETS])
def test_the_warning_masks_secrets_among_the_ignored_arguments(run_tool, relay, tmp_path, args,
                                                                env_file, _):
    (tmp_path / ".env").write_text(env_file)
    out = run_tool("-url", relay.url(), *args, env={"MIRDAX_KEY": "K"} if not env_file else {})
    assert out.stderr.startswith(b"warning: arguments after the options are ignored:")
    assert b"sk-IGNORED-1" not in out.stderr and b"***" in out.stderr


def test_a_message_cut_at_its_first_space_still_goes_out(run_tool, relay):
    out = run_tool("-url", relay.url(), "-key", "K", "-message", "Disk", "full", "on", "/var")
    assert (out.status, out.stdout) == (0, b'{"status":"queued"}\n')
    assert out.stderr == (b'warning: arguments after the options are ignored: "full" "on" '
                          b'"/var" (quote a value that has spaces)\n')
    [req] = relay.requests
    assert req.body == b'{"message":"Disk"}'


@pytest.mark.parametrize("args,env,key,body", [row[:4] for row in PRECEDENCE],
                         ids=[row[4] for row in PRECEDENCE])
def test_settings_precedence(run_tool, relay, args, env, key, body):
    out = run_tool("-url", relay.url(), *args, env={**BASE, **env})
    assert out.status == 0
    assert out.stderr == IGNORED.get(tuple(args), b"")
    [req] = relay.requests
    assert req.headers["authorization"] == f"Bearer {key}"
    assert json.loads(req.body) == body


def test_url_option_wins_over_variable(run_tool, relay):
    out = run_tool("-url", relay.url(), "-key", "K", "-message", "m",
                   env={"MIRDAX_URL": f"http://127.0.0.1:{closed_port()}"})
    assert (out.status, out.stderr) == (0, b"")
    assert len(relay.requests) == 1


def test_url_from_variable(run_tool, relay):
    out = run_tool("-url=", "-key", "K", "-message", "m", env={"MIRDAX_URL": relay.url()})
    assert (out.status, out.stderr) == (0, b"")
    assert len(relay.requests) == 1


@pytest.mark.parametrize("args,env", [
    ([], {}),
    (["-url="], {"MIRDAX_URL": ""}),
], ids=["unset", "empty"])
def test_default_url_when_none_given(run_tool, args, env):
    # Any proxy on a closed loopback port: the attempt names the URL but
    # never leaves the machine.
    proxy = f"http://127.0.0.1:{closed_port()}"
    out = run_tool(*args, "-key", "K", "-message", "m",
                   env={**env, "HTTPS_PROXY": proxy, "HTTP_PROXY": proxy})
    assert (out.status, out.stdout) == (1, b"")
    assert out.err.startswith(f'request: Post "{DEFAULT_URL}/v1/send": ')
    assert out.err.endswith("\n") and out.err.count("\n") == 1


STDIN = [
    # message args, environment, standard input, message sent
    (["-message", "-"], {}, b"hello\n\n", "hello", "trailing-line-feeds"),
    (["-message=-"], {}, b"hello\r\n", "hello\r", "carriage-return-kept"),
    ([], {"MIRDAX_MESSAGE": "-"}, b"\n\n a \t\n", "\n\n a \t", "leading-and-spaces-kept"),
    (["-message", "-"], {}, b"one\n\ntwo", "one\n\ntwo", "inner-kept"),
    (["-message", "-"], {}, b"a\x00b\n", "a\x00b", "nul-byte"),
]


@pytest.mark.parametrize("source", ["pipe", "file"])
@pytest.mark.parametrize("args,env,data,message", [row[:4] for row in STDIN],
                         ids=[row[4] for row in STDIN])
def test_message_from_stdin(run_tool, relay, tmp_path, source, args, env, data, message):
    if source == "pipe":
        out = run_tool("-url", relay.url(), "-key", "K", *args, env=env, input=data)
    else:
        # A file is read from where its offset stands, not from its start.
        (tmp_path / "input").write_bytes(b"skipped" + data)
        with open(tmp_path / "input", "rb") as stdin:
            stdin.seek(len(b"skipped"))
            out = run_tool("-url", relay.url(), "-key", "K", *args, env=env, stdin=stdin)
    assert (out.status, out.stderr) == (0, b"")
    [req] = relay.requests
    assert json.loads(req.body) == {"message": message}


def test_dash_is_literal_when_not_the_whole_message(run_tool, relay):
    out = run_tool("-url", relay.url(), "-key", "K", "-message", "- ", input=b"unread")
    assert (out.status, out.stderr) == (0, b"")
    assert relay.requests[0].body == b'{"message":"- "}'


CHECKS = [
    # args, environment, standard input, diagnostic
    (["-message", "-"], {"MIRDAX_KEY": "K"}, b"", "message required: --message or MIRDAX_MESSAGE",
     "empty-stdin"),
    (["-message", "-"], {"MIRDAX_KEY": "K"}, b"\n\n\n",
     "message required: --message or MIRDAX_MESSAGE", "only-line-feeds"),
    ([], {"MIRDAX_KEY": "K"}, b"", "message required: --message or MIRDAX_MESSAGE", "no-message"),
    (["-message", "m"], {}, b"", "API key required: --key or MIRDAX_KEY", "no-key"),
    ([], {"MIRDAX_KEY": "", "MIRDAX_MESSAGE": ""}, b"",
     "API key required: --key or MIRDAX_KEY", "neither"),
    (["-message", "-"], {}, b"text\n", "API key required: --key or MIRDAX_KEY",
     "no-key-after-stdin"),
    (["-key=", "-message=m"], {}, b"", "API key required: --key or MIRDAX_KEY",
     "empty-option-is-not-given"),
]


@pytest.mark.parametrize("args,env,data,diagnostic", [row[:4] for row in CHECKS],
                         ids=[row[4] for row in CHECKS])
def test_key_and_message_checks(run_tool, relay, tmp_path, args, env, data, diagnostic):
    (tmp_path / "input").write_bytes(data)
    with open(tmp_path / "input", "rb") as stdin:
        out = run_tool("-url", relay.url(), *args, env=env, stdin=stdin)
        # Standard input shares its offset with the tool: all of it was read.
        assert os.lseek(stdin.fileno(), 0, os.SEEK_CUR) == len(data)
    assert (out.status, out.stdout, out.stderr) == (1, b"", diagnostic.encode() + b"\n")
    assert relay.requests == []


@pytest.mark.parametrize("key", [["-key", "K"], []], ids=["with-key", "without-key"])
def test_stdin_that_cannot_be_read(run_tool, relay, directory_fd, key):
    # Without a key the read still comes first: its failure is the one reported.
    out = run_tool("-url", relay.url(), *key, "-message", "-", stdin=directory_fd)
    assert (out.status, out.stdout, out.stderr) == (1, b"", b"read stdin: Is a directory\n")
    assert relay.requests == []


def test_stdin_is_not_read_unless_asked(run_tool, relay, directory_fd):
    out = run_tool("-url", relay.url(), "-key", "K", "-message", "m", stdin=directory_fd)
    assert (out.status, out.stderr) == (0, b"")
    assert relay.requests[0].body == b'{"message":"m"}'
