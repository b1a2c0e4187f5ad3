# fish completion for korvenna

set -l __korvenna_options \
    'destination|target destination (env: MIRDAX_DESTINATION)' \
    'env-file|path to .env file (default: .env if it exists)' \
    'format|message format: markdown (default) or html (env: MIRDAX_FORMAT)' \
    'key|API key (env: MIRDAX_KEY)' \
    'message|message text (env: MIRDAX_MESSAGE); use "-" to read from stdin' \
    'service|target service name (env: MIRDAX_SERVICE)' \
    'subject|optional subject / title prepended as bold (env: MIRDAX_SUBJECT)' \
    'template|template name (env: MIRDAX_TEMPLATE)' \
    'url|API base URL (env: MIRDAX_URL)'

# Prints "option" where an option may follow, "value NAME" where the value of
# option NAME does, and "done" after the options: they are read up to the
# first word that is not one, and the tool ignores that word and all after it.
function __korvenna_state
    set -l names destination env-file format key message service subject template url
    set -l value_of
    for word in (commandline -opc)[2..-1]
        if set -q value_of[1]
            set -e value_of
            continue
        end
        switch $word
            case - --
                echo done
                return
            case '-*=*'
            case '-*'
                set -l name (string replace -r -- '^--?' '' $word)
                contains -- $name $names; and set value_of $name
            case '*'
                echo done
                return
        end
    end
    if set -q value_of[1]
        echo value $value_of
    else
        echo option
    end
end

complete -c korvenna -f
complete -c korvenna -n 'test (__korvenna_state) = "value env-file"' -F
for option in $__korvenna_options
    set -l name (string split -m1 '|' -- $option)[1]
    set -l usage (string split -m1 '|' -- $option)[2]
    # A value after "=" is completed through the option itself.
    set -l value -x
    test $name = env-file; and set value -r -F
    complete -c korvenna -n 'test (__korvenna_state) = option' -o $name $value -d $usage
    complete -c korvenna -n 'test (__korvenna_state) = option' -l $name $value -d $usage
end
