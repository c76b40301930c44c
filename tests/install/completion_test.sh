# The bash completion script: what it offers for a table of command lines,
# in a folder of files of every kind; and (given xpmtool) that it offers
# every command and every option that xpmtool's own help lists.
# Usage: completion_test.sh SCRIPT [XPMTOOL]
source "$(dirname "$0")/lib.sh"
script=$(realpath "$1") tool=${2:+$(realpath "$2")}
make_test_tmp completion
mkdir -p "$TEST_TMP/work/out dir" "$TEST_TMP/work/icons"
touch "$TEST_TMP/work/"{a.xpm,b.XPM,c.bmp,d.png,e.txt,f.jpg,-n.png}
cd "$TEST_TMP/work"

# The words offered for a command line ending in the word being completed
# (a line ending in a blank completes an empty word), sorted, one a line.
complete_line() {
    local -a words
    read -r -a words <<<"$1"
    [[ $1 == *" " ]] && words+=("")
    LC_ALL=C bash --norc --noprofile -c '
        source "$1"; shift
        COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))
        COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}
        _xpmtool xpmtool "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
        printf "%s\n" "${COMPREPLY[@]}" | sort' _ "$script" "${words[@]}"
}

failures=0
# check LINE EXPECTED: EXPECTED lists the words offered, joined by "|".
check() {
    local actual
    actual=$(complete_line "$1" | sed '/^$/d' | paste -sd '|')
    if [[ $actual != "$2" ]]; then
        echo "for '$1': expected '$2', got '$actual'" >&2
        failures=$((failures + 1))
    fi
}
check "xpmtool " "check|convert|dump|help|info"
check "xpmtool c" "check|convert"
check "xpmtool ch" "check"
check "xpmtool check -" "--help|--jobs|--max-input-bytes|--max-row-bytes|--quiet|--rules|-h|-j|-q"
check "xpmtool check a" "a.xpm"
check "xpmtool -" "--help|--rules|--version|-h"
# --rules before the command, in each of its spellings.
check "xpmtool --rules " "module|x11"
check "xpmtool --rules x11 " "check|convert|dump|help|info"
check "xpmtool --rules=module c" "check|convert"
check "xpmtool --rules = x11 ch" "check"
check "xpmtool --rules x11 check -" "--help|--jobs|--max-input-bytes|--max-row-bytes|--quiet|--rules|-h|-j|-q"
check "xpmtool --rules x11 info a" "a.xpm"
check "xpmtool --v" "--version"
check "xpmtool info " "a.xpm|b.XPM|icons|out dir"
check "xpmtool info -" "--help|--max-input-bytes|--rules|-h"
check "xpmtool dump --max-input-bytes " ""
check "xpmtool dump --rules " "module|x11"
check "xpmtool check --rules=x" "--rules=x11"
check "xpmtool convert --rules = m" "module"
check "xpmtool dump a" "a.xpm"
check "xpmtool convert " "-n.png|a.xpm|b.XPM|c.bmp|d.png|icons|out dir"
check "xpmtool convert -" "--alpha|--help|--jobs|--keep-depth|--max-input-bytes|--max-pixels|--max-row-bytes|--no-progress|--opaque|--output-dir|--quiet|--rules|--to|-d|-h|-j|-q"
check "xpmtool convert --k" "--keep-depth"
check "xpmtool convert --a" "--alpha"
check "xpmtool convert --to " "bmp|png|xpm"
check "xpmtool convert --to p" "png"
check "xpmtool convert --to=b" "--to=bmp"
check "xpmtool convert -d " "icons|out dir"
check "xpmtool convert -d i" "icons"
check "xpmtool convert --output-dir " "icons|out dir"
check "xpmtool convert --q" "--quiet"
check "xpmtool convert -q a.xpm " "-n.png|a.xpm|b.XPM|c.bmp|d.png|icons|out dir"
check "xpmtool convert -- -" "-n.png"
cpus=$(getconf _NPROCESSORS_ONLN)
((cpus > 64)) && cpus=64
check "xpmtool convert -j " "$cpus"
check "xpmtool convert --jobs " "$cpus"
check "xpmtool convert --output-dir=i" "--output-dir=icons"
# The words as bash splits them at "=" by default.
check "xpmtool convert --output-dir = i" "icons"
check "xpmtool convert --output-dir = " "icons|out dir"
check "xpmtool convert --to = p" "png"
(( failures == 0 )) || fail "$failures completions differ"

if [[ -n $tool ]]; then
    options_of() { grep -oE '(^|[ ,[])--?[a-zA-Z][a-zA-Z0-9-]*' | sed 's/^[ ,[]//' | sort -u; }
    help=$("$tool" --help)
    offered=$(complete_line "xpmtool ")
    for command in $(sed -n '/^Commands:/,/^$/p' <<<"$help" | sed -nE 's/^  ([a-z]+)( .*)?$/\1/p'); do
        grep -qx "$command" <<<"$offered" || fail "the command '$command' is not offered"
        offered_options=$(complete_line "xpmtool $command -")
        for option in $(options_of < <("$tool" "$command" --help)); do
            grep -qx -- "$option" <<<"$offered_options" || fail "'$option' of '$command' is not offered"
        done
    done
    offered_options=$(complete_line "xpmtool -")
    for option in $(options_of <<<"$help"); do
        # Options that the main help lists for a command are checked above.
        [[ $option == --help || $option == -h || $option == --version ]] || continue
        grep -qx -- "$option" <<<"$offered_options" || fail "'$option' is not offered"
    done
fi
echo "completions as expected"
