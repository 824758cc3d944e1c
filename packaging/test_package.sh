#!/usr/bin/env bash
# Builds the Debian package from a built tree, checks it with lintian,
# unpacks it into a scratch root and runs what it installed from there, far
# from the build tree: --version, an emulated S3 resume on the installed
# firmware, the man page of a subcommand, the completion of the subcommands,
# and a board's PEIM built against the installed channel header and
# libraries (found through the installed pkg-config file), packed and
# dispatched by the installed program.
#   test_package.sh BUILD_DIR SCRATCH_DIR SOURCE_DIR README CLANG LLD_LINK
set -euo pipefail
build=$1
scratch=$2
source_dir=$3
readme=$4
clang=$5
lld_link=$6
rm -rf "$scratch"
mkdir -p "$scratch"

fail() { echo "package test: $*" >&2; exit 1; }

if ! cpack --config "$build/CPackConfig.cmake" -G DEB -B "$scratch/out" >"$scratch/cpack.log" 2>&1; then
  cat "$scratch/cpack.log" >&2
  fail "cpack could not build the package"
fi
debs=("$scratch"/out/*.deb)
[ -f "${debs[0]}" ] || fail "cpack wrote no .deb into $scratch/out"
deb=${debs[0]}
echo "package: $(basename "$deb"), $(stat -c %s "$deb") bytes"

depends=$(dpkg-deb --field "$deb" Depends)
echo "depends: $depends"
case $depends in *libunicorn*) ;; *) fail "Depends does not name Unicorn's library: $depends" ;; esac
# Every dependency is a package this machine has, as a clean machine gets
# them from Debian.
IFS=',' read -ra items <<<"$depends"
for item in "${items[@]}"; do
  name=$(sed -E 's/^ *([^ (|]+).*/\1/' <<<"$item")
  dpkg-query -W -f='${Status}' "$name" 2>/dev/null | grep -q "install ok installed" ||
    fail "dependency $name is not a Debian package installed here"
done

# Every dependency is named in the README's install section, so a reader
# knows what the package brings in.
installing=$(awk '/^## Installing/ { inside = 1; next } /^## / { inside = 0 } inside' "$readme")
for item in "${items[@]}"; do
  name=$(sed -E 's/^ *([^ (|]+).*/\1/' <<<"$item")
  grep -qF -- "$name" <<<"$installing" || fail "the README's Installing section does not name the dependency $name"
done

# Debian's own checker: no error and no warning (the overrides the package
# installs say why for each one it carries).
if command -v lintian >/dev/null; then
  if ! lintian --fail-on error,warning "$deb" >"$scratch/lintian.txt" 2>&1; then
    cat "$scratch/lintian.txt" >&2
    fail "lintian finds fault with the package"
  fi
  echo "lintian: no error or warning"
else
  fail "lintian is not installed (Debian package lintian)"
fi

# The description is one text, as written (pieces of it joined by ';' once
# slipped through).
description=$(dpkg-deb --field "$deb" Description)
case $description in *";"*) fail "the description holds a ';': $description" ;; esac

root="$scratch/root"
dpkg -x "$deb" "$root"
program="$root/usr/bin/pulsetrail"
for f in "$program" "$root"/usr/share/pulsetrail/pulsetrail.{efi,map,te,ffs,fv} \
         "$root"/usr/lib/pulsetrail/pulsetrail.debug \
         "$root"/usr/share/doc/pulsetrail/{copyright,changelog.gz} \
         "$root"/usr/include/pulsetrail/pulsetrail_channel.h \
         "$root"/usr/lib/pulsetrail/ia32/{libpulsetrail_channel.a,pulsetrail_channel.lib} \
         "$root"/usr/share/pkgconfig/pulsetrail-channel.pc \
         "$root/usr/share/bash-completion/completions/pulsetrail"; do
  [ -f "$f" ] || fail "the package does not install ${f#"$root"}"
done
# A page for every command of the source tree, compressed.
for source in "$source_dir"/packaging/man/*.1.in; do
  page=$(basename "$source" .in)
  [ -f "$root/usr/share/man/man1/$page.gz" ] || fail "the package does not install usr/share/man/man1/$page.gz"
done

# Run from a folder of its own, with a PATH that holds only the installed
# program, so that nothing of the build tree is found by accident.
cd "$scratch"
version=$("$program" --version) || fail "pulsetrail --version failed"
echo "$version"
grep -Eq '^pulsetrail [0-9]+\.[0-9]+\.[0-9]+' <<<"$version" || fail "--version printed: $version"

"$program" emulate --mode s3 >"$scratch/s3.txt" 2>&1 || { cat "$scratch/s3.txt" >&2; fail "emulate --mode s3 failed"; }
grep -q "usr/share/pulsetrail/pulsetrail.fv" "$scratch/s3.txt" || fail "the run did not use the installed firmware"
grep -q "PD reset released" "$scratch/s3.txt" || { cat "$scratch/s3.txt" >&2; fail "no PD reset pulse in the S3 run"; }
grep -q "returned 0x00000000 EFI_SUCCESS" "$scratch/s3.txt" || fail "the S3 run did not return EFI_SUCCESS"
echo "emulate --mode s3 from the installed files: pulse and EFI_SUCCESS"

# The debugger on the installed files: the symbol file adds the installed
# debug file, and GDB, attached, names the entry point's source line.
. "$source_dir/tests/gdb_batch.sh"
gdb_batch_start "$scratch/gdb-run.out" "$scratch/gdb-run.err" \
  "$program" emulate --mode s3 --gdb 0 --gdb-symbols "$scratch/symbols.gdb" ||
  { cat "$scratch/gdb-run.err" >&2; fail "emulate --gdb did not say where it listens"; }
grep -q "^add-symbol-file \"$root/usr/lib/pulsetrail/pulsetrail.debug\" " "$scratch/symbols.gdb" ||
  { kill "$GDB_EMULATOR"; cat "$scratch/symbols.gdb" >&2; fail "the symbols do not add the installed debug file"; }
gdb_batch_session "$scratch/gdb.out" -ex "bt 1" -ex "continue" ||
  { cat "$scratch/gdb.out" >&2; fail "gdb failed"; }
gdb_batch_wait
[ "$GDB_STATUS" -eq 0 ] || { cat "$scratch/gdb-run.err" >&2; fail "emulate --gdb ended with status $GDB_STATUS"; }
grep -Eq "^#0  .*_ModuleEntryPoint \(.*\) at .*/module/entry\.cpp:[0-9]+$" "$scratch/gdb.out" ||
  { cat "$scratch/gdb.out" >&2; fail "GDB does not name the entry point's source line"; }
echo "emulate --gdb from the installed files: the debug file in /usr/lib/pulsetrail, source lines"

page=$(MANWIDTH=80 man -l "$root/usr/share/man/man1/pulsetrail-emulate.1.gz" 2>&1) || fail "man -l failed: $page"
grep -Eq "pulsetrail-emulate +- +run the firmware image" <<<"$page" || fail "the man page reads: $page"
echo "man pulsetrail-emulate: $(wc -l <<<"$page") lines"

words=$(PATH="$root/usr/bin:$PATH" bash -c '
  source "$1"
  COMP_WORDS=(pulsetrail ""); COMP_CWORD=1; _pulsetrail; echo "${COMPREPLY[*]}"
  COMP_WORDS=(pulsetrail emulate --m); COMP_CWORD=2; _pulsetrail; echo "${COMPREPLY[*]}"' _ \
  "$root/usr/share/bash-completion/completions/pulsetrail")
echo "completion: $words"
for command in pack inspect emulate trail insert replace remove extract help; do
  grep -qw "$command" <<<"$(head -1 <<<"$words")" || fail "completion does not offer $command: $words"
done
grep -q -- "--mode" <<<"$(tail -1 <<<"$words")" || fail "completion does not offer emulate --mode: $words"
# A board's PEIM against the installed channel, as the README tells: the
# header and the libraries through pkg-config, nothing of the source tree.
export PKG_CONFIG_PATH="$root/usr/share/pkgconfig"
pkg-config --validate pulsetrail-channel || fail "pkg-config finds fault with pulsetrail-channel.pc"
cflags=$(pkg-config --cflags pulsetrail-channel) || fail "pkg-config does not know pulsetrail-channel"
libs=$(pkg-config --libs pulsetrail-channel)
coff=$(pkg-config --variable=coff_library pulsetrail-channel)
for word in $cflags $libs $coff; do
  path=${word#-[IL]}
  case $path in -*) continue ;; "$root"/*) ;; *) fail "pkg-config points outside the unpacked package: $word" ;; esac
  [ -e "$path" ] || fail "pkg-config names $word, which is not there"
done
peim=$source_dir/packaging/board_peim.c
firmware_flags=(--target=i686-unknown-windows-msvc -ffreestanding -fno-builtin -fno-stack-protector
                -mno-sse -mno-mmx -mno-stack-arg-probe -Os)
# shellcheck disable=SC2086 # pkg-config's flags are words
"$clang" "${firmware_flags[@]}" $cflags -c "$peim" -o "$scratch/board_peim.obj" ||
  fail "the PEIM does not compile against the installed header ($cflags)"
"$lld_link" /nologo /subsystem:efi_boot_service_driver /entry:_ModuleEntryPoint /nodefaultlib /machine:x86 \
  /driver /align:16 /filealign:16 /map:"$scratch/BoardPeim.map" /out:"$scratch/board_peim.efi" "$scratch/board_peim.obj" "$coff" ||
  fail "the PEIM does not link against the installed COFF library $coff"
# shellcheck disable=SC2086
gcc -m32 -ffreestanding -fno-pic -fno-stack-protector -Os $cflags -c "$peim" -o "$scratch/board_peim.o" ||
  fail "the PEIM does not compile with gcc -m32 against the installed header"
# shellcheck disable=SC2086
ld -m elf_i386 -e _ModuleEntryPoint --gc-sections -o "$scratch/board_peim.elf" "$scratch/board_peim.o" $libs ||
  fail "the PEIM does not link against the installed ELF library ($libs)"
echo "board PEIM: built against the installed header, linked with the COFF and the ELF library"

guid=3F1A2B07-1C2D-4E3F-8A4B-5C6D7E8F90A1
"$program" pack "$scratch/board_peim.efi" --guid $guid --name BoardPeim --te "$scratch/board_peim.te" \
  --ffs "$scratch/board_peim.ffs" --fv-out "$scratch/board_peim.fv" >"$scratch/pack.txt" 2>&1 ||
  { cat "$scratch/pack.txt" >&2; fail "the installed pulsetrail cannot pack the PEIM"; }
"$program" emulate --dispatch "$scratch/board_peim.fv" >"$scratch/dispatch.txt" 2>&1 ||
  { cat "$scratch/dispatch.txt" >&2; fail "the PEIM's dispatch failed"; }
grep -q "BoardPeim.ENTRY(\[$guid\])" "$scratch/dispatch.txt" ||
  { cat "$scratch/dispatch.txt" >&2; fail "the PEIM did not announce its entry through the channel"; }
grep -Eq "initialised, 0 earlier boots kept" "$scratch/dispatch.txt" && grep -Eq "entered last +BoardPeim" "$scratch/dispatch.txt" ||
  { cat "$scratch/dispatch.txt" >&2; fail "the boot trail does not name the PEIM as entered last"; }
echo "board PEIM: packed and dispatched by the installed program; the trail names it"
echo "package test: passed"
