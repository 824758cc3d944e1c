# Writes the volume IN as a C++ array OUT, for a test PEIM that carries a
# volume in its own data: CHILD_VOLUME, on a 16-byte boundary.
file(READ ${IN} HEX HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," BYTES "${HEX}")
file(WRITE ${OUT} "// Written by embed_volume.cmake from ${IN}.\n#pragma once\n"
                  "alignas(16) const unsigned char CHILD_VOLUME[] = {${BYTES}};\n")
