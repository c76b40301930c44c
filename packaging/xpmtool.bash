# bash completion for xpmtool                               -*- shell-script -*-
#
# Completes the commands (after --rules RULES too), each command's options,
# the values of --to and --rules and the files each command reads (XPM for
# info, dump and check; XPM, BMP and PNG for convert, folders for
# -d/--output-dir). Works with or without the bash-completion package.

_xpmtool_files() {
    # $1: extglob pattern of the endings to offer; folders are always offered.
    local cur=$2 IFS=$'\n' item
    local -a found
    local had_extglob=0 had_nocase=0
    shopt -q extglob && had_extglob=1
    shopt -q nocasematch && had_nocase=1
    # nocasematch: icon.XPM counts as much as icon.xpm.
    shopt -s extglob nocasematch
    COMPREPLY+=($(compgen -d -- "$cur"))
    if [[ -n $1 ]]; then
        # compgen -X drops the names matching its pattern: keep only $1.
        found=($(compgen -f -X "!*.@($1)" -- "$cur"))
        for item in "${found[@]}"; do [[ -d $item ]] || COMPREPLY+=("$item"); done
    fi
    ((had_extglob)) || shopt -u extglob
    ((had_nocase)) || shopt -u nocasematch
    # Marks folders with a slash and quotes names as the shell needs.
    compopt -o filenames 2>/dev/null
    return 0
}

_xpmtool() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    local prev=${COMP_WORDS[COMP_CWORD - 1]}
    COMPREPLY=()

    local commands="info dump check convert help"
    # --rules RULES (or --rules=RULES) may stand before the command, which
    # is the first word after them. With "=" among the word breaks, as bash
    # has it by default, "--rules=x11" is the three words --rules, = and x11.
    local at=1
    while ((at < COMP_CWORD)); do
        case ${COMP_WORDS[at]} in
        --rules)
            if [[ ${COMP_WORDS[at + 1]} == = ]]; then ((at += 3)); else ((at += 2)); fi
            ;;
        --rules=*) ((at += 1)) ;;
        *) break ;;
        esac
    done

    local command=${COMP_WORDS[at]} i after_dashes=0
    for ((i = at + 1; i < COMP_CWORD; i++)); do
        [[ ${COMP_WORDS[i]} == -- ]] && after_dashes=1
    done

    # --rules RULES, which every command takes, before it or after it.
    if ((!after_dashes)); then
        if [[ $prev == --rules ]]; then
            COMPREPLY=($(compgen -W "module x11" -- "$cur"))
            return 0
        fi
        if [[ $cur == --rules=* ]]; then
            COMPREPLY=($(compgen -P "--rules=" -W "module x11" -- "${cur#--rules=}"))
            return 0
        fi
        if [[ $prev == = ]] && ((COMP_CWORD >= 3)) && [[ ${COMP_WORDS[COMP_CWORD - 2]} == --rules ]]; then
            COMPREPLY=($(compgen -W "module x11" -- "$cur"))
            return 0
        fi
    fi

    if ((COMP_CWORD <= at)); then
        if [[ $cur == -* ]]; then
            COMPREPLY=($(compgen -W "--rules -h --help --version" -- "$cur"))
        else
            COMPREPLY=($(compgen -W "$commands" -- "$cur"))
        fi
        return 0
    fi

    case $command in
    check)
        if ((!after_dashes)); then
            case $prev in
            -j | --jobs | --max-row-bytes | --max-input-bytes)
                return 0
                ;;
            esac
            if [[ $cur == -* ]]; then
                COMPREPLY=($(compgen -W "--rules -q --quiet -j --jobs --max-row-bytes --max-input-bytes -h --help" -- "$cur"))
                return 0
            fi
        fi
        _xpmtool_files "xpm" "$cur"
        ;;
    info | dump)
        ((!after_dashes)) && [[ $prev == --max-input-bytes ]] && return 0
        if ((!after_dashes)) && [[ $cur == -* ]]; then
            COMPREPLY=($(compgen -W "--rules --max-input-bytes -h --help" -- "$cur"))
            return 0
        fi
        _xpmtool_files "xpm" "$cur"
        ;;
    convert)
        if ((!after_dashes)); then
            case $prev in
            --to)
                COMPREPLY=($(compgen -W "xpm bmp png" -- "$cur"))
                return 0
                ;;
            -j | --jobs)
                # A number of processes: the number of processors, within
                # the 1 to 64 that -j takes.
                local cpus
                cpus=$(getconf _NPROCESSORS_ONLN 2>/dev/null) || cpus=2
                ((cpus > 64)) && cpus=64
                COMPREPLY=($(compgen -W "$cpus" -- "$cur"))
                return 0
                ;;
            -d | --output-dir)
                _xpmtool_files "" "$cur"
                return 0
                ;;
            --max-row-bytes | --max-pixels | --max-input-bytes)
                return 0
                ;;
            esac
            # "--to=VALUE": one word, or (with "=" among the word breaks, as
            # bash has it by default) the option, "=" and the value.
            local option=${cur%%=*} value=${cur#*=} prefix=${cur%%=*}=
            if [[ $cur != *=* ]]; then
                option="" prefix=""
                if [[ $prev == = ]] && ((COMP_CWORD >= 3)); then
                    option=${COMP_WORDS[COMP_CWORD - 2]} value=$cur
                fi
            fi
            case $option in
            --to)
                COMPREPLY=($(compgen -P "$prefix" -W "xpm bmp png" -- "$value"))
                return 0
                ;;
            --output-dir)
                _xpmtool_files "" "$value"
                if [[ -n $prefix ]]; then
                    local k
                    for k in "${!COMPREPLY[@]}"; do COMPREPLY[k]=$prefix${COMPREPLY[k]}; done
                fi
                return 0
                ;;
            esac
            if [[ $cur == -* ]]; then
                COMPREPLY=($(compgen -W "--rules --to -d --output-dir -j --jobs --alpha --opaque --keep-depth --max-row-bytes --max-pixels --max-input-bytes --no-progress -q --quiet -h --help" -- "$cur"))
                return 0
            fi
        fi
        _xpmtool_files "xpm|bmp|png" "$cur"
        ;;
    esac
    return 0
}

complete -F _xpmtool xpmtool
