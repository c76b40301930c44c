# The installed xpmtool finds the installed filter module by itself: no
# XPMTOOL_MODULE, nothing of the build tree. Installed with run paths
# (RELOCATABLE 1) it needs no LD_LIBRARY_PATH either; without them, outside
# the dynamic loader's folders, LD_LIBRARY_PATH names LIBDIR, as for any
# program there.
# Usage: module_lookup_test.sh XPMTOOL LIBDIR RELOCATABLE
source "$(dirname "$0")/lib.sh"
tool=$1 libdir=$2 relocatable=$3
make_test_tmp module-lookup
write_sample "$TEST_TMP/sample.xpm"
run_env=(env -u XPMTOOL_MODULE -u LD_LIBRARY_PATH)
[[ $relocatable == 1 ]] || run_env+=(LD_LIBRARY_PATH="$libdir")
out=$(cd "$TEST_TMP" && "${run_env[@]}" "$tool" dump sample.xpm) ||
    fail "$tool dump failed: the installed xpmtool cannot open the installed module"
[[ $out == *'"info": {"result": 1, "format": 109, "width": 3, "height": 2'* ]] ||
    fail "$tool dump printed: $out"
echo "$tool opened its module: $out"
