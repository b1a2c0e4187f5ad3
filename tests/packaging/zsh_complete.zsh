# Prints what zsh's completion system offers at the end of a command line,
# one match per line: zsh -f zsh_complete.zsh COMPLETION_DIR 'korvenna -' [DUMP]
# DUMP names compinit's cache of the functions it found, which spares later
# runs the search.
# An interactive zsh on a pseudo-terminal gets the line and a Tab; a
# wrapper around compadd prints every match it adds between two marker lines.
zmodload zsh/zpty || exit 2
local dir=$1 line=$2 dump=${3:-} setup seen
setup=$(mktemp) || exit 2
trap 'rm -f $setup' EXIT
local init="compinit -u -D"
[[ -n $dump ]] && init="compinit -u -d ${(q)dump}"
cat >$setup <<SETUP
PS1='' RPS1='' PROMPT_EOL_MARK=''
fpath=(${(q)dir} \$fpath)
autoload -Uz compinit && $init
zstyle ':completion:*' insert-tab false
bindkey '^I' complete-word
compadd() {
  # Calls that only ask for matches are the completion system's own.
  if (( \${@[(I)-[OAD]]} )); then
    builtin compadd "\$@"
    return
  fi
  local -a found
  builtin compadd -O found "\$@"
  (( \$#found )) && print -rl -- "match:"\${^found}
  builtin compadd "\$@"
}
compprefuncs=(begin-matches)
comppostfuncs=(end-matches)
begin-matches() { print -r -- '<<begin>>' }
end-matches() { print -r -- '<<end>>' }
print -r -- '<<ready>>'
SETUP

# Reads lines from the shell until one matches $1; fails after ten seconds.
await() {
  local deadline=$(( SECONDS + 10 ))
  while (( SECONDS < deadline )); do
    if zpty -r -t shell seen; then
      seen=${seen//$'\r'/}
      seen=${seen%$'\n'}
      [[ $seen == $~1 ]] && return 0
      (( inside )) && [[ $seen == match:* ]] && print -r -- ${seen#match:}
      [[ $seen == *'<<begin>>'* ]] && inside=1
    else
      sleep 0.02
    fi
  done
  return 1
}

integer inside=0
zpty shell zsh -f -i
zpty -w shell "source ${(q)setup}"
await '<<ready>>*' || { zpty -d shell; exit 3 }
zpty -w -n shell "$line"$'\t'
await '*<<end>>*' || { zpty -d shell; exit 3 }
zpty -d shell
