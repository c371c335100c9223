# bash completion for kest: commands, each command's options, and files.
# Installed as share/bash-completion/completions/kest.

_kest() {
    local cur prev words cword
    if declare -F _init_completion >/dev/null 2>&1; then
        _init_completion || return
    else
        COMPREPLY=()
        cur=${COMP_WORDS[COMP_CWORD]}
        prev=${COMP_WORDS[COMP_CWORD-1]}
        words=("${COMP_WORDS[@]}")
        cword=$COMP_CWORD
    fi

    local commands="list info test extract create compare convert salvage version help"
    local global="-q --quiet -h --help --version"

    # The command is the first word that is not an option of kest itself.
    local i command=""
    for ((i = 1; i < cword; i++)); do
        case ${words[i]} in
            -*) ;;
            *) command=${words[i]}; break ;;
        esac
    done

    if [[ -z $command ]]; then
        if [[ $cur == -* ]]; then
            mapfile -t COMPREPLY < <(compgen -W "$global" -- "$cur")
        else
            mapfile -t COMPREPLY < <(compgen -W "$commands" -- "$cur")
        fi
        return
    fi

    # Options that take a value: a folder, a file, or something to type.
    case $prev in
        -o|--output|-C|--directory)
            _kest_files -d
            return ;;
        --stub)
            _kest_files
            return ;;
        --volume-size|-j|--jobs|--version-string)
            return ;;
    esac

    local options=""
    case $command in
        list) options="--all --json" ;;
        info) options="--json" ;;
        test) options="--json" ;;
        extract) options="-o --output --stdout -y --overwrite -k --keep -v --verbose --json" ;;
        create) options="-C --directory --volume-size --sfx --stub --version-string -v --verbose --json" ;;
        compare) options="--json" ;;
        convert) options="-o --output --in-place -j --jobs --json" ;;
        salvage) options="--partial --all --deleted --overwrite --json" ;;
        help)
            mapfile -t COMPREPLY < <(compgen -W "$commands" -- "$cur")
            return ;;
        version) options="" ;;
        *) return ;;
    esac

    if [[ $cur == -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W "$options -h --help" -- "$cur")
    else
        _kest_files
    fi
}

# Files (or with -d folders) for the word being completed, with bash-completion's
# helper where it is there.
_kest_files() {
    if declare -F _filedir >/dev/null 2>&1; then
        _filedir "$@"
        return
    fi
    local cur=${COMP_WORDS[COMP_CWORD]}
    if [[ $1 == -d ]]; then
        mapfile -t COMPREPLY < <(compgen -d -- "$cur")
    else
        mapfile -t COMPREPLY < <(compgen -f -- "$cur")
    fi
    compopt -o filenames 2>/dev/null
}

complete -F _kest kest
