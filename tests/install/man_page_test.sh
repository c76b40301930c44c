# The manual page: man --warnings finds nothing to warn of, its NAME line
# can be indexed, the usual sections are there, and every command and option that xpmtool's own help
# lists is described.
# Usage: man_page_test.sh MANPAGE [XPMTOOL]
source "$(dirname "$0")/lib.sh"
page=$1 tool=${2:-}
make_test_tmp man-page

export LC_ALL=C.UTF-8 MANWIDTH=100 MANPAGER=cat PAGER=cat
man --warnings -l "$page" >"$TEST_TMP/page.txt" 2>"$TEST_TMP/warnings.txt" || fail "man could not format $page"
if [[ -s $TEST_TMP/warnings.txt ]]; then
    cat "$TEST_TMP/warnings.txt" >&2
    fail "man --warnings reported problems in $page"
fi
# The NAME line as whatis and apropos index it.
whatis_line=$(lexgrog "$page") || fail "lexgrog cannot read the NAME section of $page"
[[ $whatis_line == *'"xpmtool - '* ]] || fail "NAME section as indexed: $whatis_line"
# Hyphens and quotes as plain ASCII, for the searches below.
sed -e 's/\xe2\x80\x90/-/g; s/\xe2\x88\x92/-/g; s/\xe2\x80\x9c/"/g; s/\xe2\x80\x9d/"/g' \
    "$TEST_TMP/page.txt" >"$TEST_TMP/plain.txt"
for section in NAME SYNOPSIS DESCRIPTION COMMANDS OPTIONS "EXIT STATUS" ENVIRONMENT EXAMPLES; do
    grep -qx "$section" "$TEST_TMP/plain.txt" || fail "no $section section"
done
# The three exit statuses, each as an item of EXIT STATUS.
sed -n '/^EXIT STATUS$/,/^[A-Z][A-Z ]*$/p' "$TEST_TMP/plain.txt" | sed '$d' >"$TEST_TMP/exit.txt"
for status in 0 1 2; do
    grep -Eq "^ +$status\$|^ +$status  " "$TEST_TMP/exit.txt" || fail "EXIT STATUS does not describe $status"
done

# Options in a help text: words starting with - or -- after a blank, a comma
# or a bracket.
options_of() { grep -oE '(^|[ ,[])--?[a-zA-Z][a-zA-Z0-9-]*' | sed 's/^[ ,[]//' | sort -u; }

if [[ -n $tool ]]; then
    "$tool" --help >"$TEST_TMP/help.txt" || fail "$tool --help failed"
    commands=$(sed -n '/^Commands:/,/^$/p' "$TEST_TMP/help.txt" | sed -nE 's/^  ([a-z]+)( .*)?$/\1/p')
    [[ -n $commands ]] || fail "found no commands in $tool --help"
    for command in $commands; do
        grep -Eq "^ +xpmtool $command( |\$)" "$TEST_TMP/plain.txt" || fail "SYNOPSIS lacks '$command'"
        grep -Eq "^ {7}$command( |\$)" "$TEST_TMP/plain.txt" || fail "COMMANDS does not describe '$command'"
        "$tool" "$command" --help >"$TEST_TMP/help-$command.txt" || fail "$tool $command --help failed"
        for option in $(options_of <"$TEST_TMP/help-$command.txt"); do
            grep -Eq -- "(^|[ ,[])$option([] ,=]|\$)" "$TEST_TMP/plain.txt" ||
                fail "the page does not mention '$option' of '$command'"
        done
    done
    for option in $(options_of <"$TEST_TMP/help.txt"); do
        grep -Eq -- "(^|[ ,[])$option([] ,=]|\$)" "$TEST_TMP/plain.txt" || fail "the page does not mention '$option'"
    done
fi
echo "$page formats cleanly and describes what the help lists"
