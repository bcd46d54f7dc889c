#!/usr/bin/env bash
# bmpread.exe under Wine against the Linux tool and against the pixels the
# files were made of: digests, PNG and Netpbm output, names with spaces and
# characters outside ASCII, an existing output, standard input and output, a
# batch on threads, cancelled conversions, the forms of a command line.
# Usage: bmpread_exe.sh PART BMPREAD_EXE WINE_RUN SAMPLES FIXTURES WORK [LINUX_BMPREAD]
#   PART is samples, generated, names, cancel or options (run apart, in
#   parallel);
#   FIXTURES holds NAME.bmp with NAME.rgb, the pixels it must decode to (and
#   NAME.alpha, its alpha values, for some);
#   without LINUX_BMPREAD only the committed manifest stands for the Linux tool.
set -euo pipefail
part=$1 exe=$2 wine_run=$3 samples=$4 fixtures=$5 work=$6 linux=${7:-}
here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$work"
mkdir -p "$work"
decoder=$work/png_pixels
cc -O1 -o "$decoder" "$here/png_pixels.c" $(pkg-config --cflags --libs libpng)
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
win() { "$wine_run" "$exe" "$@"; }
digest_of() { sed -n 's/.*"sha256":"\([0-9a-f]*\)".*/\1/p'; }

# Every sample and every generated file: the same JSON as the Linux tool
# (digests of pixels and alpha included), or the manifest's digest; the PNG
# decodes to the pixels and alpha values whose digests those are, and to
# those of the Linux tool's PNG.
inputs=()
[ "$part" = samples ] && inputs=("$samples"/*.bmp)
[ "$part" = generated ] && inputs=("$fixtures"/*.bmp)
for bmp in "${inputs[@]}"; do
  name=$(basename "$bmp" .bmp)
  json=$(cd "$(dirname "$bmp")" && win info --json --digest "$(basename "$bmp")" | tr -d '\r')
  digest=$(digest_of <<<"$json")
  [ -n "$digest" ] || { fail "$bmp: no digest in: $json"; continue; }
  if [ -n "$linux" ]; then
    want=$(cd "$(dirname "$bmp")" && "$linux" info --json --digest "$(basename "$bmp")")
    [ "$json" = "$want" ] || fail "$bmp: info --json differs from the Linux tool's:
  $json
  $want"
  elif [ "$(dirname "$bmp")" = "$samples" ]; then
    want=$(awk -v f="$name.bmp" '$2 == f {print $1}' "$samples/manifest.txt")
    [ "$digest" = "$want" ] || fail "$bmp: digest $digest, the manifest has $want"
  fi
  win convert "$bmp" "$work/$name.png" || { fail "$bmp: convert failed"; continue; }
  "$decoder" --write "$work/$name.png" "$work/$name.rgb" "$work/$name.alpha" >/dev/null ||
    fail "$bmp: PNG unreadable"
  [ "$(sha256sum <"$work/$name.rgb" | cut -d' ' -f1)" = "$digest" ] ||
    fail "$bmp: the PNG's pixels are not those of the digest"
  alpha_digest=$(sed -n 's/.*"alpha_sha256":"\([0-9a-f]*\)".*/\1/p' <<<"$json")
  if [ -n "$alpha_digest" ]; then
    [ "$(sha256sum <"$work/$name.alpha" | cut -d' ' -f1)" = "$alpha_digest" ] ||
      fail "$bmp: the PNG's alpha values are not those of the digest"
  else
    [ -z "$(tr -d '\377' <"$work/$name.alpha" | head -c1)" ] || fail "$bmp: the PNG is not opaque"
  fi
  if [ "$(dirname "$bmp")" = "$fixtures" ]; then
    cmp -s "$work/$name.rgb" "$fixtures/$name.rgb" || fail "$bmp: the PNG's pixels differ from the file's"
    if [ -e "$fixtures/$name.alpha" ]; then
      cmp -s "$work/$name.alpha" "$fixtures/$name.alpha" ||
        fail "$bmp: the PNG's alpha values differ from the file's"
    fi
  fi
  if [ -n "$linux" ]; then
    "$linux" convert "$bmp" "$work/$name.linux.png"
    linux_form=$("$decoder" "$work/$name.linux.png" "$work/$name.rgb" "$work/$name.alpha" |
      sed 's/^[^:]*: //') || fail "$bmp: the PNG decodes to other pixels than the Linux tool's"
    # The same form: palette depth, RGB or RGBA, and the resolution.
    form=$("$decoder" "$work/$name.png" "$work/$name.rgb" "$work/$name.alpha" | sed 's/^[^:]*: //')
    [ "$form" = "$linux_form" ] || fail "$bmp: PNG of $form, the Linux tool's $linux_form"
    # Netpbm is written by the same code on both: the same bytes.
    for ext in pam ppm pgm; do
      if "$linux" convert "$bmp" "$work/$name.linux.$ext" 2>/dev/null; then
        win convert "$bmp" "$work/$name.$ext" || fail "$bmp: convert to .$ext failed"
        cmp -s "$work/$name.$ext" "$work/$name.linux.$ext" || fail "$bmp: .$ext differs from the Linux tool's"
      fi
    done
  fi
  rm -f "$work/$name".*
done
[ "${#inputs[@]}" -eq 0 ] || echo "${#inputs[@]} files: info and convert checked"

# The extended module beside the program by default, the basic one on
# request; a 32-bit file is the extended module's alone.
if [ "$part" = generated ]; then
  for choice in "" bmpx bmp; do
    want=twdl_${choice:-bmpx}.dll
    got=$(win ${choice:+--module "$choice"} --version | tr -d '\r' | sed -n 's/^module \(.*\): .*/\1/p')
    [ "${got##*\\}" = "$want" ] || fail "--module '$choice': loaded '$got', not $want beside the program"
  done
  default=$(win info --json --digest "$fixtures/alpha32.bmp" | tr -d '\r')
  [ "$(win --module bmpx info --json --digest "$fixtures/alpha32.bmp" | tr -d '\r')" = "$default" ] ||
    fail "--module bmpx answers other than the default"
  if win --module bmp info "$fixtures/alpha32.bmp" >/dev/null 2>&1; then
    fail "--module bmp read a 32-bit file"
  fi
  [ "$(win --module bmp info --json --digest "$fixtures/bits8.bmp" | tr -d '\r')" = \
    "$(win info --json --digest "$fixtures/bits8.bmp" | tr -d '\r')" ] ||
    fail "--module bmp reads an 8-bit file otherwise than the extended module"
  echo "--module: done"
fi

# Names with spaces and characters outside ASCII, in and out, one file and a
# batch on threads; standard input and output.
names=("with spaces" "café über" "日本語" "😀 smile")
dir="$work/in ü 日本"
if [ "$part" = names ] || [ "$part" = cancel ]; then
  mkdir -p "$dir"
  for n in "${names[@]}"; do
    cp "$samples/rle4.bmp" "$dir/$n.bmp"
  done
fi
if [ "$part" = names ]; then
mkdir -p "$work/out é"
want=$(awk '$2 == "rle4.bmp" {print $1}' "$samples/manifest.txt")
for n in "${names[@]}"; do
  win convert "$dir/$n.bmp" "$work/out é/$n é.png" || fail "convert '$n'"
  "$decoder" --write "$work/out é/$n é.png" "$work/pixels.rgb" >/dev/null || fail "'$n é.png' unreadable"
  [ "$(sha256sum <"$work/pixels.rgb" | cut -d' ' -f1)" = "$want" ] || fail "'$n é.png': other pixels"
  got=$(win info --digest "$dir/$n.bmp" | tr -d '\r' | sed -n 's/^  sha256 *//p')
  [ "$got" = "$want" ] || fail "info '$n.bmp': digest $got"
done
win convert -j 4 -o "$work/batch ü" "$dir"/*.bmp >/dev/null || fail "batch"
for n in "${names[@]}"; do
  [ -s "$work/batch ü/$n.png" ] || fail "batch: no '$n.png'"
done
# A tree (-r) and a list keep their paths below the output directory, names
# of any characters included.
mkdir -p "$work/tree ü/sub é"
cp "$samples/rle4.bmp" "$work/tree ü/sub é/日本語.bmp"
cp "$samples/rle4.bmp" "$work/tree ü/a.BMP"
win convert -q -r -o "$work/tree out" "$work/tree ü" || fail "-r"
[ -s "$work/tree out/sub é/日本語.png" ] && [ -s "$work/tree out/a.png" ] ||
  fail "-r: $(cd "$work/tree out" && find . | tr '\n' ' ')"
printf 'sub é/日本語.bmp\r\n../tree ü/a.BMP\r\n' >"$work/tree ü/list.txt"
(cd "$work/tree ü" && win convert -q --files-from list.txt -o "$work/list out") || fail "--files-from"
[ -s "$work/list out/sub é/日本語.png" ] && [ -s "$work/list out/tree ü/a.png" ] ||
  fail "--files-from: $(cd "$work/list out" && find . | tr '\n' ' ')"
# Names that differ in case only are one file's on Windows: a clash.
mkdir -p "$work/case/x" "$work/case/y"
cp "$samples/rle4.bmp" "$work/case/x/Pic.bmp"
cp "$samples/rle4.bmp" "$work/case/y/pic.bmp"
set +e
win convert -o "$work/case out" "$work/case/x/Pic.bmp" "$work/case/y/pic.bmp" 2>"$work/err.txt"
status=$?
set -e
[ "$status" -eq 2 ] && grep -q "pic.bmp: converts to the same pic.png as .*Pic.bmp" "$work/err.txt" &&
  [ ! -e "$work/case out" ] || fail "a clash of case: status $status, $(cat "$work/err.txt")"
win convert "$samples/8bit.bmp" - >"$work/stdout.png" || fail "convert to standard output"
"$decoder" --write "$work/stdout.png" "$work/pixels.rgb" >/dev/null || fail "standard output: no PNG"
want=$(awk '$2 == "8bit.bmp" {print $1}' "$samples/manifest.txt")
[ "$(sha256sum <"$work/pixels.rgb" | cut -d' ' -f1)" = "$want" ] || fail "standard output: other pixels"
got=$(win info --digest - <"$samples/8bit.bmp" | tr -d '\r' | sed -n 's/^  sha256 *//p')
[ "$got" = "$want" ] || fail "standard input: digest $got"
echo "names, batch, standard input and output: done"

# An existing output is replaced whole; an output that is the input is
# refused and the input kept.
out="$work/existing ü.png"
printf 'not a PNG' >"$out"
win convert "$samples/8bit.bmp" "$out" || fail "replacing an existing output"
"$decoder" "$out" "$work/pixels.rgb" >/dev/null || fail "the replaced output is not the new PNG"
cp "$samples/8bit.bmp" "$work/self.bmp"
cp "$samples/8bit.bmp" "$work/self.png"
if win convert "$work/self.png" "$work/self.png" 2>"$work/err.txt"; then
  fail "converting a file over itself succeeded"
fi
grep -q "is the same file as the input" "$work/err.txt" || fail "over itself: $(cat "$work/err.txt")"
cmp -s "$work/self.png" "$samples/8bit.bmp" || fail "the input was overwritten"
echo "existing outputs: done"
fi

# Cancelled conversions leave no file (a batch, only the files it finished):
# a Ctrl-C (the conversion stops), a second Ctrl-C, a Ctrl-Break and the
# console's close event (the program ends at once); an output that existed
# stays as it was.
[ "$part" = cancel ] && cancel_events=(INT INT,INT BREAK CLOSE) || cancel_events=()
for events in "${cancel_events[@]}"; do
  cancel="$work/cancel $events"
  mkdir -p "$cancel"
  set +e
  BMPREAD_TEST_CANCEL_AT=30 BMPREAD_TEST_SIGNALS=$events win convert "$samples/rle8.bmp" \
    "$cancel/new é.png" 2>/dev/null
  status=$?
  printf 'kept' >"$cancel/old.png"
  BMPREAD_TEST_CANCEL_AT=30 BMPREAD_TEST_SIGNALS=$events win convert "$samples/rle8.bmp" \
    "$cancel/old.png" 2>/dev/null
  status_old=$?
  BMPREAD_TEST_CANCEL_AT=30 BMPREAD_TEST_SIGNALS=$events win convert -j 3 -o "$cancel/batch" \
    "$dir"/*.bmp >/dev/null 2>&1
  status_batch=$?
  set -e
  [ "$status" -ne 0 ] && [ "$status_old" -ne 0 ] && [ "$status_batch" -ne 0 ] ||
    fail "$events: a cancelled conversion succeeded ($status, $status_old, $status_batch)"
  if [ "$events" = INT ]; then
    [ "$status" -eq 130 ] || fail "$events: exit status $status, not 130"
  fi
  # A batch keeps the files it finished before the cancel, whole.
  left=$(cd "$cancel" && find . -type f ! -name old.png ! -path './batch/[!.]*' | sort)
  [ -z "$left" ] || fail "$events: left behind: $left"
  for png in "$cancel"/batch/*.png; do
    [ -e "$png" ] || continue
    "$decoder" --write "$png" "$work/pixels.rgb" >/dev/null 2>&1 || fail "$events: $png is not whole"
  done
  [ "$(cat "$cancel/old.png")" = kept ] || fail "$events: the existing output changed"
done
[ "$part" != cancel ] || echo "cancelled conversions: done"

# The forms of a command line, as the Linux tool takes them: whole long names
# only, values after '=' or as the next argument, short flags together,
# options after the files, "--" ending the options.
if [ "$part" = options ]; then
  cp "$samples/8bit.bmp" "$work/a.bmp"
  cp "$samples/8bit.bmp" "$work/-x.bmp"
  refused=(
    "info --js a.bmp|unknown option --js"
    "convert --str=4 a.bmp o.png|unknown option --str"
    "info --m bmp a.bmp|unknown option --m"
    "convert -qx a.bmp o.png|unknown option -x"
    "convert a.bmp o.png --strip|--strip needs a value"
    "convert a.bmp o.png -j|-j needs a value"
    "info --json=yes a.bmp|--json takes no value"
    "convert --level= a.bmp o.png|--level wants a whole number of at least 0, not ''"
    "convert --output-dir= a.bmp|--output-dir needs a directory"
    "info a.bmp -j3|info does not take -j (an option of convert)"
  )
  for entry in "${refused[@]}"; do
    read -r -a args <<<"${entry%%|*}"
    set +e
    err=$(cd "$work" && win "${args[@]}" 2>&1 >/dev/null | tr -d '\r')
    rc=$?
    set -e
    want="bmpread: ${entry#*|}
Try 'bmpread --help'."
    [ "$rc" -eq 2 ] && [ "$err" = "$want" ] || fail "${entry%%|*}: status $rc, said: $err"
  done
  for command in "convert --strip=2 a.bmp o.png" "convert --strip 2 a.bmp o.png" \
    "convert -qv -j2 a.bmp o.png" "convert a.bmp o.png --level 0"; do
    read -r -a args <<<"$command"
    rm -f "$work/o.png"
    (cd "$work" && win "${args[@]}" >/dev/null 2>&1) || fail "$command: failed"
    [ -s "$work/o.png" ] || fail "$command: no o.png"
  done
  json=$(cd "$work" && win info a.bmp --json -- -x.bmp | tr -d '\r')
  [ "$(grep -c '^{' <<<"$json")" -eq 2 ] && grep -q '"file":"-x.bmp"' <<<"$json" ||
    fail "info a.bmp --json -- -x.bmp: $json"
  echo "command-line forms: done"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures failures" >&2
  exit 1
fi
