"""Checks that bash, zsh and fish find the shell completions of an archive
install, in Debian roots that have the three shells.

scripts/check-portability.sh starts it as root, once the build tree has been
installed into each root under /usr/local, as the release archive is. Each
shell runs chrooted with its own defaults, and must load the completion by
itself; fish, which reads /usr/local only when XDG_DATA_DIRS names it, must
load it in the two ways README's Install section gives.

    completions.py ROOT...
"""

import pathlib
import shutil
import subprocess
import sys

CHROOT = shutil.which("chroot") or "/usr/sbin/chroot"
ENV = {"PATH": "/usr/local/bin:/usr/bin:/bin", "HOME": "/root", "TERM": "dumb"}
FISH_LINK = "/etc/fish/completions/korvenna.fish"
FISH_FILE = "/usr/local/share/fish/vendor_completions.d/korvenna.fish"

# name, shell command, what it must print
CHECKS = [
    ("bash", ["bash", "--norc", "--noprofile", "-c",
              "source /usr/share/bash-completion/bash_completion;"
              " _completion_loader korvenna; complete -p korvenna"],
     "complete -F _korvenna korvenna"),
    ("zsh", ["zsh", "-fc", "autoload -Uz compinit; compinit -u -D; print -r -- $_comps[korvenna]"],
     "_korvenna"),
    ("fish-xdg", ["env", "XDG_DATA_DIRS=/usr/local/share:/usr/share", "fish", "-c",
                  "complete -C 'korvenna --su' | string replace -r '\\t.*' ''"],
     "--subject"),
    ("fish-link", ["sh", "-c", f"mkdir -p /etc/fish/completions && ln -sf {FISH_FILE} {FISH_LINK}"
                   " && fish -c \"complete -C 'korvenna --su' | string replace -r '\\t.*' ''\";"
                   f" status=$?; rm -f {FISH_LINK}; exit $status"],
     "--subject"),
]


def main():
    failed = 0
    for root in (pathlib.Path(p) for p in sys.argv[1:]):
        for name, command, expected in CHECKS:
            proc = subprocess.run([CHROOT, str(root), *command], env=ENV, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
            got = proc.stdout.decode().strip()
            ok = proc.returncode == 0 and got == expected
            failed += not ok
            print(f"{'ok  ' if ok else 'FAIL'} {root.name:10} completion {name:9} "
                  f"{'found' if ok else repr(got) + ' ' + repr(proc.stderr.decode()[-300:])}",
                  flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
