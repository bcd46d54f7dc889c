#!/usr/bin/env bash
# Installs the build into a temporary prefix and builds tiny hosts against
# the installed tree only: a C++ one through find_package, a C one and the
# host library's example through pkg-config, with the compilers and flags of
# the build (a sanitized tree needs sanitized hosts). Then moves the prefix
# and runs bmpread, the example and the plug-ins from where it went. PLUGINS
# is 1 when the build has the toolkit plug-ins, 0 when it leaves them out
# (then none may be installed).
# Usage: run.sh BUILD_DIR SOURCE_DIR CC CXX CFLAGS CXXFLAGS LDFLAGS MAKE_SAMPLES PLUGINS
set -euo pipefail
build=$1 source=$2 cc=$3 cxx=$4 cflags=$5 cxxflags=$6 ldflags=$7 make_samples=$8 plugins=$9
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null

# The hosts' sources are copied out, so nothing of the source tree is in reach.
mkdir "$work/src"
cp "$source/host/tests/install/CMakeLists.txt" "$source/host/tests/install/tiny_host.cpp" \
   "$source/host/tests/install/tiny_host.c" "$source/host/tests/install/tiny_qt.cpp" \
   "$source/host/examples/bmp_to_pam.cpp" "$work/src/"
mkdir "$work/samples"
"$make_samples" "$work/samples" >/dev/null
sample=$work/8bit.bmp
cp "$work/samples/8bit.bmp" "$sample"
libdir=$(dirname "$(find "$prefix" -name 'libtwdl_platform.so' | head -n 1)")

# The versioned platform library in the library folder, the modules that are
# loaded by path in a folder of their own.
[ -f "$libdir/libtwdl_platform.so.5" ]
[ -f "$libdir/twdl/libtwdl_bmp.so" ] && [ -f "$libdir/twdl/libtwdl_bmpx.so" ]
[ -z "$(find "$libdir" -maxdepth 1 -name 'libtwdl_bmp*')" ]

cmake -S "$work/src" -B "$work/build" -DCMAKE_PREFIX_PATH="$prefix" \
      -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$cxxflags" \
      -DCMAKE_EXE_LINKER_FLAGS="$ldflags" >/dev/null
cmake --build "$work/build" >/dev/null
out=$(env -u LD_LIBRARY_PATH "$work/build/tiny_host" "$sample")
echo "$out"
grep -qx "Bitmap File Reader V1.0: 64 x 48, 8 bits, top left .*" <<<"$out"
grep -qx "default module $libdir/twdl/libtwdl_bmpx.so" <<<"$out"
grep -qx "described module $libdir/twdl/libtwdl_bmp.so" <<<"$out"
grep -qx "package extended module $libdir/twdl/libtwdl_bmpx.so" <<<"$out"
# Captured first: grep -q stops reading early, which would fail the pipe.
libs=$(ldd "$work/build/tiny_host")
grep -q "libtwdl_platform.so.5 => $libdir/" <<<"$libs"

export PKG_CONFIG_PATH=$libdir/pkgconfig
module=$(pkg-config --variable=module twdl_bmp)
# shellcheck disable=SC2046,SC2086
"$cc" $cflags $ldflags -o "$work/tiny_c" "$work/src/tiny_host.c" -DTWDL_BMP_MODULE="\"$module\"" \
      $(pkg-config --cflags --libs twdl_bmp) -Wl,-rpath,"$(pkg-config --variable=libdir twdl_bmp)" -ldl
out=$(env -u LD_LIBRARY_PATH "$work/tiny_c" "$sample")
echo "$out"
[ "$out" = "Windows Bitmap~*.bmp;*.dib;*.rle~: 64 x 48" ]
# The extended module, through its own pkg-config file.
module_x=$(pkg-config --variable=module twdl_bmpx)
[ "$module_x" -ef "$libdir/twdl/libtwdl_bmpx.so" ]
# shellcheck disable=SC2046,SC2086
"$cc" $cflags $ldflags -o "$work/tiny_cx" "$work/src/tiny_host.c" -DTWDL_BMP_MODULE="\"$module_x\"" \
      $(pkg-config --cflags --libs twdl_bmpx) -Wl,-rpath,"$libdir" -ldl
out=$("$work/tiny_cx" "$sample")
[ "$out" = "Windows Bitmap~*.bmp;*.dib;*.rle~: 64 x 48" ]

# The example, built with nothing but what pkg-config gives, starts without
# LD_LIBRARY_PATH and loads the module that twdl_host.pc names.
[ "$(pkg-config --variable=module twdl_host)" -ef "$libdir/twdl/libtwdl_bmpx.so" ]
[ "$(pkg-config --variable=described_module twdl_host)" -ef "$libdir/twdl/libtwdl_bmp.so" ]
build_example() { # output
  # shellcheck disable=SC2046,SC2086
  "$cxx" -std=c++17 $cxxflags $ldflags -o "$1" "$work/src/bmp_to_pam.cpp" \
         $(pkg-config --cflags --libs twdl_host)
}
build_example "$work/bmp_to_pam"
out=$(env -u LD_LIBRARY_PATH "$work/bmp_to_pam" "$sample" "$work/8bit.pam")
[ "$out" = "$sample: 64 x 48, 8 bits, 2835 x 2835 pixels per metre" ]

# The installed tool finds the installed module by itself.
"$prefix/bin/bmpread" convert -q "$sample" "$work/8bit.png"
version=$("$prefix/bin/bmpread" --version)
grep -q "^module $libdir/twdl/libtwdl_bmpx.so: " <<<"$version"

# The toolkit plug-ins sit in the toolkits' folders inside the prefix, and
# find the installed module by themselves; a build without them installs none.
if [ "$plugins" = 1 ]; then
  pixbuf_libdir=$(pkg-config --variable=libdir gdk-pixbuf-2.0)
  pixbuf_loaders=$(pkg-config --variable=gdk_pixbuf_moduledir gdk-pixbuf-2.0)
  loader=$libdir/${pixbuf_loaders#"$pixbuf_libdir"/}/libpixbufloader-twdl-bmp.so
  qt_plugin=$libdir/qt6/plugins/imageformats/libqtwdl_bmp.so
  [ -f "$loader" ]
  [ -f "$qt_plugin" ]
else
  [ -z "$(find "$prefix" -name '*pixbufloader*' -o -name '*qtwdl*')" ]
fi
preload=()
if [[ "$cxxflags" == *-fsanitize=*address* ]]; then
  # The toolkits' programs are built without the sanitizer a sanitized plug-in
  # needs: the compiler's own runtime (clang finds gcc's as well).
  runtime=libasan.so
  "$cxx" --version | grep -q clang && runtime=libclang_rt.asan-x86_64.so
  preload=(env "LD_PRELOAD=$("$cxx" -print-file-name=$runtime):$("$cxx" -print-file-name=libstdc++.so.6)"
           ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0)
fi
if [ "$plugins" = 1 ]; then
  "${preload[@]}" "$(pkg-config --variable=gdk_pixbuf_query_loaders gdk-pixbuf-2.0)" "$loader" \
    >"$work/loaders.cache"
  GDK_PIXBUF_MODULE_FILE=$work/loaders.cache "${preload[@]}" \
    gdk-pixbuf-thumbnailer -s 32 "$sample" "$work/thumb.png"
  [ -s "$work/thumb.png" ]
  # shellcheck disable=SC2046,SC2086
  "$cxx" -std=c++17 $cxxflags $ldflags -fPIC -o "$work/tiny_qt" "$work/src/tiny_qt.cpp" \
         $(pkg-config --cflags --libs Qt6Gui)
  out=$(QT_PLUGIN_PATH=$libdir/qt6/plugins "$work/tiny_qt" "$sample")
  echo "$out"
  [ "$out" = "Bitmap File Reader V1.0: 64 x 48" ]
fi

# man bmpread shows the installed page (MANPATH stands for a prefix that man
# searches by itself, such as /usr/local).
page=$(MANPATH="$prefix/share/man" MANPAGER=cat MANWIDTH=80 man bmpread 2>&1)
grep -q "bmpread - read, check and convert BMP files" <<<"$page" ||
  { echo "man bmpread: $page" >&2; exit 1; }
grep -q -- "--max-pixels" <<<"$page"

# The completion is installed where bash-completion loads it by command name,
# and completes commands and each command's options.
completion=$prefix/share/bash-completion/completions/bmpread
complete_words() {
  bash -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _bmpread
           [ ${#COMPREPLY[@]} -eq 0 ] || printf "%s\n" "${COMPREPLY[@]}" | sort | tr "\n" " "' \
    _ "$completion" "$@"
}
[ "$(bash -c 'source "$1"; complete -p bmpread' _ "$completion")" = "complete -o filenames -F _bmpread bmpread" ]
[ "$(complete_words bmpread c)" = "check convert " ]
[ "$(complete_words bmpread convert --p)" = "--partial " ]
[ "$(complete_words bmpread info --)" = "--digest --json --max-memory --max-pixels --module " ]
[ "$(complete_words bmpread check --j)" = "" ]
[ "$(complete_words bmpread convert --f)" = "--files-from --force --format " ]
[ "$(complete_words bmpread convert --format p)" = "pam pgm png pnm ppm " ]

# bmpread finds its libraries relative to itself ($ORIGIN), so the tree
# works moved elsewhere, without LD_LIBRARY_PATH.
readelf -d "$prefix/bin/bmpread" | grep -q 'R.*PATH.*\$ORIGIN/\.\./lib'
mv "$prefix" "$work/moved"
moved_libdir=$work/moved/${libdir#"$prefix"/}
version=$(env -u LD_LIBRARY_PATH "$work/moved/bin/bmpread" --version)
grep -q "^module $moved_libdir/twdl/libtwdl_bmpx.so: " <<<"$version"
env -u LD_LIBRARY_PATH "$work/moved/bin/bmpread" convert -q "$sample" "$work/moved.png"
cmp "$work/8bit.png" "$work/moved.png"

# The example built against the moved tree's pkg-config files finds the
# modules there, and gives bmpread's pixels for every sample (bmpread's PAM
# leaves alpha out).
export PKG_CONFIG_PATH=$moved_libdir/pkgconfig
pam_pixels() { # file: what follows the header
  local at
  at=$(grep -abo -m 1 ENDHDR "$1" | head -n 1 | cut -d: -f1)
  tail -c +$((at + 8)) "$1"
}
build_example "$work/moved_bmp_to_pam"
readelf -d "$work/moved_bmp_to_pam" | grep -q "R.*PATH.*$moved_libdir"
for bmp in "$work"/samples/*.bmp; do
  out=$(env -u LD_LIBRARY_PATH "$work/moved_bmp_to_pam" "$bmp" "$work/example.pam")
  [[ "$out" != *"with alpha"* ]] || continue
  env -u LD_LIBRARY_PATH "$work/moved/bin/bmpread" convert -q "$bmp" "$work/bmpread.pam"
  cmp <(pam_pixels "$work/example.pam") <(pam_pixels "$work/bmpread.pam")
done
env -u LD_LIBRARY_PATH "$work/moved_bmp_to_pam" "$sample" "$work/moved.pam" >/dev/null
cmp "$work/8bit.pam" "$work/moved.pam"

# The plug-ins from the moved tree find the module there.
if [ "$plugins" = 1 ]; then
  moved_loader=$moved_libdir/${loader#"$libdir"/}
  "${preload[@]}" "$(pkg-config --variable=gdk_pixbuf_query_loaders gdk-pixbuf-2.0)" \
    "$moved_loader" >"$work/moved.cache"
  GDK_PIXBUF_MODULE_FILE=$work/moved.cache "${preload[@]}" \
    gdk-pixbuf-thumbnailer -s 32 "$sample" "$work/moved-thumb.png"
  cmp "$work/thumb.png" "$work/moved-thumb.png"
  out=$(QT_PLUGIN_PATH=$moved_libdir/qt6/plugins "$work/tiny_qt" "$sample")
  [ "$out" = "Bitmap File Reader V1.0: 64 x 48" ]
fi
echo "installed tree works"
