import os

import pytest

from helpers import BINARY, ROOT, need, run, usage_listing

# Every option the executable lists, so that a setting added without its
# completion fails here.
NAMES = [name for name, _ in usage_listing()]
OPTIONS = {f"-{n}" for n in NAMES} | {f"--{n}" for n in NAMES}
FILES = {"alpha.env", "beta.env", "sub"}

CASES = [
    # id                       command line                    offered
    ("dash",                   "korvenna -",                   OPTIONS),
    ("double-dash-prefix",     "korvenna --s",                 {"--service", "--subject"}),
    ("after-option-and-value", "korvenna -service x -e",       {"-env-file"}),
    ("after-inline-value",     "korvenna -service=x --fo",     {"--format"}),
    ("after-message-dash",     "korvenna -message - -t",       {"-template"}),
    ("env-file-value",         "korvenna -env-file ",          FILES),
    ("env-file-value-prefix",  "korvenna --env-file a",        {"alpha.env"}),
    ("env-file-inline",        "korvenna -env-file=",          FILES),
    ("env-file-inline-prefix", "korvenna --env-file=b",        {"beta.env"}),
    ("other-value",            "korvenna -url ",               set()),
    ("other-inline-value",     "korvenna -format=",            set()),
    ("value-that-is-a-dash",   "korvenna -message -",          set()),
    ("after-an-argument",      "korvenna x -",                 set()),
    ("after-double-dash",      "korvenna -- -",                set()),
    ("after-lone-dash",        "korvenna - -",                 set()),
]

# bash-completion loads the file named after the command from
# $BASH_COMPLETION_USER_DIR/completions, as it does from the system's directory;
# readline's word splitting is mimicked: "=" is a word of its own.
BASH_DRIVER = r"""
source /usr/share/bash-completion/bash_completion
__load_completion korvenna || exit 3
registered=$(complete -p korvenna) || exit 3
[[ $registered == "complete -F _korvenna korvenna" ]] || { echo "registered as: $registered" >&2; exit 3; }
COMP_WORDS=("$@")
COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
COMP_POINT=${#COMP_LINE}
_korvenna korvenna "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
(( ${#COMPREPLY[@]} == 0 )) || printf '%s\n' "${COMPREPLY[@]}"
"""


def bash_words(line):
    words = []
    for word in line.split(" "):
        parts = word.split("=")
        for i, part in enumerate(parts):
            if i:
                words.append("=")
            if part or i == len(parts) - 1:
                words.append(part)
    return [w for w in words[:-1] if w] + words[-1:]


def offered_by_bash(share, line):
    env = dict(os.environ, BASH_COMPLETION_USER_DIR=str(share / "bash-completion"),
               COMP_LINE=line)
    return run("bash", "--norc", "--noprofile", "-c", BASH_DRIVER, "bash", *bash_words(line),
               env=env)


def offered_by_zsh(share, line):
    # The cache of compinit's function search lives beside the installed tree.
    return run("zsh", "-f", ROOT / "tests" / "packaging" / "zsh_complete.zsh",
               share / "zsh" / "vendor-completions", line,
               share.parent.parent.parent / "zcompdump")


def offered_by_fish(share, line):
    script = "set -p fish_complete_path $argv[1]; complete -C $argv[2]"
    out = run("fish", "--no-config", "-c", script, share / "fish" / "vendor_completions.d", line)
    # fish prints "match<TAB>description".
    out.stdout = b"\n".join(m.split(b"\t")[0] for m in out.stdout.splitlines())
    return out


SHELLS = {"bash": offered_by_bash, "zsh": offered_by_zsh, "fish": offered_by_fish}


@pytest.fixture
def workdir(tmp_path, monkeypatch):
    # fish loads the completion of a command only when the command exists.
    monkeypatch.setenv("PATH", f"{BINARY.parent}{os.pathsep}{os.environ['PATH']}")
    for name in ("alpha.env", "beta.env"):
        (tmp_path / name).write_text("")
    (tmp_path / "sub").mkdir()
    monkeypatch.chdir(tmp_path)
    return tmp_path


@pytest.mark.parametrize("shell", SHELLS)
@pytest.mark.parametrize("line, expected", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_offers(installed, workdir, shell, line, expected):
    need(shell)
    out = SHELLS[shell](installed / "usr" / "share", line)
    assert out.returncode == 0, out.stderr.decode()
    offered = set()
    for match in out.stdout.decode().splitlines():
        # fish repeats the option before a value given after "=".
        if match.startswith("-") and "=" in match:
            match = match.split("=", 1)[1]
        offered.add(match.rstrip("/"))
    assert offered == expected
