#!/bin/sh
# The sample board, made with pulsetrail's own commands from the firmware and
# the project's test modules:
#   board.bin  a 4 MiB flash: a descriptor, the BIOS region 0x200000-0x3FFFFF
#              holding two volumes, the flash ending at 4 GiB
#   pei.fv     at 0x300000 (0xFFF00000): a PEI core stand-in, pulsetrail and
#              producer rebased where they sit, the volume-top file on top
#   dxe.fv     at 0x200000 (0xFFE00000): a nested volume and an
#              LZMA-compressed one, each holding a driver
#   make-board.sh PULSETRAIL FIRMWARE_DIR MODULE_DIR OUT_DIR
set -eu
pt=$1 firmware=$2 modules=$3 out=$4
mkdir -p "$out"
cd "$out"

# The reset vector: NOPs, then a near jump back into the volume, in the last
# 16 bytes of the flash.
printf '\220\220\220\220\220\220\220\220\220\220\220\351\000\360\377\377' > reset-vector.bin

"$pt" volume create nested.fv --size 64K --name 6A7B8C9D-0001-4E5F-9A0B-1C2D3E4F5061 \
  "$modules/hello.efi,guid=6A7B8C9D-0011-4E5F-9A0B-1C2D3E4F5061,name=NestedDriver,type=DRIVER,pe32"
"$pt" volume create compressed.fv --size 64K --name 6A7B8C9D-0002-4E5F-9A0B-1C2D3E4F5061 \
  "$modules/hello.efi,guid=6A7B8C9D-0012-4E5F-9A0B-1C2D3E4F5061,name=PackedDriver,type=DRIVER,pe32"
"$pt" volume create dxe.fv --size 1M --base 0xFFE00000 nested.fv compressed.fv,lzma
"$pt" volume create pei.fv --size 1M --base 0xFFF00000 --top reset-vector.bin \
  "$modules/hello.efi,type=PEI_CORE,name=PeiCore,guid=6A7B8C9D-0020-4E5F-9A0B-1C2D3E4F5061" \
  "$firmware/pulsetrail.efi" \
  "$modules/producer.efi,guid=7A3F2B02-6C1E-4D2F-9E21-1B2C3D4E5F02,name=producer"
"$pt" flash create board.bin --size 4M --descriptor bios=0x200000-0x3FFFFF \
  dxe.fv@0x200000 pei.fv@0x300000

# The maps, named after the modules' user-interface names, so that emulate
# names their symbols; consumer waits for producer's PPI, to insert.
cp "$firmware/pulsetrail.map" pulsetrail.map
cp "$modules/producer.map" producer.map
cp "$modules/consumer.efi" "$modules/consumer.map" .
