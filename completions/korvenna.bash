# bash completion for korvenna                             -*- shell-script -*-

_korvenna()
{
    local cur prev words cword
    _init_completion -n = || return

    local names=" destination env-file format key message service subject template url "
    local i word name
    # Options are read up to the first word that is not one; the tool
    # ignores that word and all after it, so nothing is offered there.
    for ((i = 1; i < cword; i++)); do
        word=${words[i]}
        [[ $word == -?* && $word != -- ]] || return 0
        name=${word#-}
        name=${name#-}
        [[ $name == *=* || $names != *" $name "* ]] && continue
        if ((i + 1 == cword)); then
            # The word being completed is this option's value.
            [[ $name == env-file ]] && _filedir
            return 0
        fi
        ((i++))
    done

    case $cur in
        -env-file=* | --env-file=*)
            local option=${cur%%=*}=
            cur=${cur#*=}
            _filedir
            # Without "=" among the word breaks the whole word is replaced.
            [[ $COMP_WORDBREAKS == *=* ]] ||
                COMPREPLY=("${COMPREPLY[@]/#/$option}")
            ;;
        -*=*) ;;
        -* | "")
            COMPREPLY=($(compgen -W "-destination -env-file -format -key -message
                -service -subject -template -url --destination --env-file --format
                --key --message --service --subject --template --url" -- "$cur"))
            ;;
    esac
} &&
    complete -F _korvenna korvenna

# ex: filetype=sh
