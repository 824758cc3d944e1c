#!/usr/bin/env bash
# Builds the Debian package from a built tree, unpacks it into a scratch root
# and runs what it installed from there, far from the build tree:
# --version, an emulated S3 resume on the installed firmware, the man page of
# a subcommand and the completion of the subcommands.
#   test_package.sh BUILD_DIR SCRATCH_DIR
set -euo pipefail
build=$1
scratch=$2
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

# The description is one text, as written (pieces of it joined by ';' once
# slipped through).
description=$(dpkg-deb --field "$deb" Description)
case $description in *";"*) fail "the description holds a ';': $description" ;; esac

root="$scratch/root"
dpkg -x "$deb" "$root"
program="$root/usr/bin/pulsetrail"
for f in "$program" "$root"/usr/share/pulsetrail/pulsetrail.{efi,map,te,ffs,fv} \
         "$root"/usr/share/man/man1/pulsetrail{,-pack,-inspect,-emulate,-trail,-insert,-replace,-remove,-extract}.1 \
         "$root/usr/share/bash-completion/completions/pulsetrail"; do
  [ -f "$f" ] || fail "the package does not install ${f#"$root"}"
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

page=$(MANWIDTH=80 man -l "$root/usr/share/man/man1/pulsetrail-emulate.1" 2>&1) || fail "man -l failed: $page"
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
echo "package test: passed"
