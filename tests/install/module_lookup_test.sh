# The installed xpmtool finds the installed filter module by itself: no
# XPMTOOL_MODULE, no LD_LIBRARY_PATH, nothing of the build tree.
# Usage: module_lookup_test.sh XPMTOOL
source "$(dirname "$0")/lib.sh"
tool=$1
make_test_tmp module-lookup
write_sample "$TEST_TMP/sample.xpm"
out=$(cd "$TEST_TMP" && env -u XPMTOOL_MODULE -u LD_LIBRARY_PATH "$tool" dump sample.xpm) ||
    fail "$tool dump failed: the installed xpmtool cannot open the installed module"
[[ $out == *'"info": {"result": 1, "format": 109, "width": 3, "height": 2'* ]] ||
    fail "$tool dump printed: $out"
echo "$tool opened its module: $out"
