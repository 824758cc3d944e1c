// Damaged copies of the built files: each is refused with a message naming
// the offset and the field, never read past its end.
#include <gtest/gtest.h>

#include <functional>

#include <fmt/core.h>

#include "tools/image/tests/fixtures.h"
#include "tools/image/bytes.h"
#include "tools/image/ffs.h"
#include "tools/image/fv.h"
#include "tools/image/inspect.h"
#include "tools/image/load.h"
#include "tools/image/pe.h"
#include "tools/image/te.h"

namespace pulsetrail {
namespace {

using Bytes = std::vector<uint8_t>;
using test::FfsSectionOffset;
using test::FixFfsChecksums;
using test::FixFvChecksum;

// The four built files a case can start from. The choice also decides which readers must refuse
// the damaged copy by default.
enum class Source { Pe, Te, Ffs, Fv };

// Returns a reference to the shared fixture, so callers copy it before changing anything.
const Bytes &Original(Source S) {
  switch (S) {
    case Source::Pe: return test::BuiltPe();
    case Source::Te: return test::BuiltTe();
    case Source::Ffs: return test::BuiltFfs();
    case Source::Fv: return test::BuiltFv();
  }
  // Each enumerator has already returned above; this gives the function a value for anything
  // outside them.
  return test::BuiltPe();
}

// Which readers must refuse a case: inspect reads everything; the loader
// the emulator uses reads the TE image; the listing reads file headers and
// user-interface names.
constexpr unsigned INSPECT = 1, LOAD = 2, LIST = 4;

// One damaged file and what the readers must say about it. Offset and Field are compared with
// inspect's message only, while the readers in Refusing must all throw.
struct Case {
  const char *Name;
  Source From;
  // Edits the copy in place. Damage aimed at a check behind a checksum has to repair that
  // checksum, or the reader stops there first.
  std::function<void(Bytes &)> Damage;
  const char *Offset;     // "offset 0x..." inspect names ("" when it depends on the image)
  const char *Field;      // words inspect's message holds
  unsigned Refusing = 0;  // 0: every reader that takes the file
};

// Maps the start of a section to its place in the file. ReadTe throws on a broken image, so call
// this before applying any damage.
uint32_t TeFileOffsetOfSection(const Bytes &Te, size_t Index) {
  TeImage T = ReadTe(Te, "te");
  return uint32_t(T.RvaToOffset(T.Sections.at(Index).VirtualAddress));
}
// Gives the file offset of the first relocation block. BlockSize lies 4 bytes in and the entries
// start at 8. An entry's top four bits are its type, so 0xA000 is type 10.
uint32_t TeRelocOffset(const Bytes &Te) {
  TeImage T = ReadTe(Te, "te");
  return uint32_t(T.RvaToOffset(T.Header.BaseRelocation.VirtualAddress));
}

const std::vector<Case> &Cases() {
  static const std::vector<Case> C = {
      // PE32
      {"pe cut inside the DOS header", Source::Pe, [](Bytes &B) { B.resize(0x3C); }, "offset 0x3C",
       "e_lfanew"},
      {"pe e_lfanew past the end", Source::Pe, [](Bytes &B) { Put32(B, 0x3C, 0x100000); },
       "offset 0x100000", "PE signature"},
      {"pe wrong NT signature", Source::Pe, [](Bytes &B) { B[Get32(B, 0x3C)] = 'X'; }, "",
       "PE signature"},
      {"pe not IA-32", Source::Pe, [](Bytes &B) { Put16(B, Get32(B, 0x3C) + 4, 0x8664); }, "",
       "COFF Machine"},
      {"pe not PE32", Source::Pe, [](Bytes &B) { Put16(B, Get32(B, 0x3C) + 24, 0x20B); }, "",
       "Magic"},
      {"pe cut in the section table", Source::Pe,
       [](Bytes &B) { B.resize(Get32(B, 0x3C) + 24 + 224 + 20); }, "", "section table"},
      {"pe last section cut short", Source::Pe, [](Bytes &B) { B.resize(B.size() - 4); }, "",
       "raw data of section"},
      // TE
      {"te shorter than its header", Source::Te, [](Bytes &B) { B.resize(20); }, "offset 0x0",
       "TE header"},
      {"te wrong signature", Source::Te, [](Bytes &B) { B[1] = 'Y'; }, "offset 0x0",
       "expected a PE32"},
      {"te not IA-32", Source::Te, [](Bytes &B) { Put16(B, 2, 0x8664); }, "offset 0x2",
       "TE Machine"},
      {"te more sections than the file holds", Source::Te, [](Bytes &B) { B[4] = 200; },
       "offset 0x28", "TE section table"},
      {"te stripped size below its header", Source::Te, [](Bytes &B) { Put16(B, 6, 8); },
       "offset 0x6", "StrippedSize"},
      {"te section raw data past the end", Source::Te,
       [](Bytes &B) { Put32(B, 40 + 16, 0x100000); }, "", "raw data of section .text"},
      {"te entry point past the sections", Source::Te, [](Bytes &B) { Put32(B, 8, 0x7FFFFFFF); },
       "offset 0x8", "AddressOfEntryPoint"},
      {"te relocation directory past the end", Source::Te, [](Bytes &B) { Put32(B, 28, 0x100000); },
       "offset 0x18", "base relocation directory"},
      {"te relocation block size 0", Source::Te,
       [](Bytes &B) { Put32(B, TeRelocOffset(B) + 4, 0); }, "", "BlockSize"},
      {"te relocation of an unknown type", Source::Te,
       [](Bytes &B) { Put16(B, TeRelocOffset(B) + 8, 0xA000); }, "", "type 10"},
      {"te cut inside .text", Source::Te,
       [](Bytes &B) { B.resize(TeFileOffsetOfSection(B, 0) + 16); }, "",
       "raw data of section .text"},
      // FFS
      {"ffs shorter than its header", Source::Ffs, [](Bytes &B) { B.resize(20); }, "offset 0x0",
       "too short"},
      {"ffs header check wrong", Source::Ffs, [](Bytes &B) { B[16] ^= 1; }, "offset 0x10",
       "IntegrityCheck.Header"},
      {"ffs data check wrong", Source::Ffs, [](Bytes &B) { B[B.size() - 3] ^= 0x40; },
       "offset 0x11", "IntegrityCheck.File"},
      {"ffs fixed data check wrong", Source::Ffs,
       [](Bytes &B) {
         B[19] &= uint8_t(~FFS_ATTRIB_CHECKSUM);
         B[17] = 0;
         FixFfsChecksums(B);
       },
       "offset 0x11", "expected 0xAA"},
      {"ffs size past the end", Source::Ffs,
       [](Bytes &B) {
         Put24(B, 20, uint32_t(B.size() + 8));
         FixFfsChecksums(B);
       },
       "offset 0x14", "FFS file Size"},
      {"ffs size below its header", Source::Ffs,
       [](Bytes &B) {
         Put24(B, 20, 8);
         FixFfsChecksums(B);
       },
       "offset 0x14", "below the 0x18-byte header"},
      {"ffs section size past the file", Source::Ffs,
       [](Bytes &B) {
         Put24(B, FfsSectionOffset(B, EFI_SECTION_TE), 0x100000);
         FixFfsChecksums(B);
       },
       "", "section Size"},
      {"ffs section size below its header", Source::Ffs,
       [](Bytes &B) {
         Put24(B, 24, 2);
         FixFfsChecksums(B);
       },
       "offset 0x18", "section Size"},
      {"ffs depex without END", Source::Ffs,
       [](Bytes &B) {
         B[29] = DEPEX_TRUE;
         FixFfsChecksums(B);
       },
       "offset 0x1E", "without END", INSPECT},
      {"ffs depex unknown opcode", Source::Ffs,
       [](Bytes &B) {
         B[28] = 0x42;
         FixFfsChecksums(B);
       },
       "offset 0x1C", "unknown opcode 0x42", INSPECT},
      {"ffs name without NUL", Source::Ffs,
       [](Bytes &B) {
         B[B.size() - 2] = 'x';
         FixFfsChecksums(B);
       },
       "", "no terminating NUL", INSPECT | LIST},
      // Volumes
      {"fv shorter than its header", Source::Fv, [](Bytes &B) { B.resize(44); }, "offset 0x0",
       "volume header"},
      {"fv wrong signature", Source::Fv, [](Bytes &B) { B[43] = 'X'; }, "offset 0x0",
       "expected a PE32"},
      {"fv not a firmware file system", Source::Fv,
       [](Bytes &B) {
         B[16] ^= 1;
         FixFvChecksum(B);
       },
       "offset 0x10", "FileSystemGuid"},
      {"fv length past the end", Source::Fv,
       [](Bytes &B) {
         Put64(B, 32, B.size() + 0x1000);
         FixFvChecksum(B);
       },
       "offset 0x20", "FvLength"},
      {"fv header checksum wrong", Source::Fv, [](Bytes &B) { B[50] ^= 1; }, "offset 0x32",
       "volume Checksum"},
      {"fv header length past the volume", Source::Fv,
       [](Bytes &B) {
         Put16(B, 48, 0xFFFE);
         FixFvChecksum(B);
       },
       "offset 0x30", "HeaderLength"},
      {"fv block map unterminated", Source::Fv,
       [](Bytes &B) {
         Put32(B, 64, 1);
         FixFvChecksum(B);
       },
       "offset 0x48", "block map"},
      {"fv file header check wrong", Source::Fv, [](Bytes &B) { B[72 + 16] ^= 1; }, "offset 0x58",
       "IntegrityCheck.Header"},
      {"fv block map not the volume's length", Source::Fv,
       [](Bytes &B) {
         Put32(B, 56, Get32(B, 56) + 1);
         FixFvChecksum(B);
       },
       "offset 0x38", "blocks add up to"},
      {"fv file cut by the volume's end", Source::Fv,
       [](Bytes &B) {
         Put64(B, 32, 0x100);
         Put32(B, 56, 1);
         Put32(B, 60, 0x100);
         B.resize(0x100);
         FixFvChecksum(B);
       },
       "offset 0x5C", "FFS file Size"},
  };
  return C;
}

// The damaged file through the inspect path and, where it is runnable, the
// loader the emulator uses: both must refuse it the same clear way.
TEST(Malformed, EveryDamagedFileIsRefusedNamingOffsetAndField) {
  for (const Case &C : Cases()) {
    SCOPED_TRACE(C.Name);
    Bytes B = Original(C.From);
    C.Damage(B);
    unsigned Refusing = C.Refusing;
    if (Refusing == 0) {
      Refusing = C.From == Source::Pe   ? INSPECT
                 : C.From == Source::Te ? INSPECT | LOAD
                                        : INSPECT | LOAD | LIST;
    }
    const std::pair<unsigned, std::function<void()>> Readers[] = {
        {INSPECT, [&] { DescribeImageFile(B, "damaged"); }},
        {LOAD, [&] { LoadImage(B, "damaged"); }},
        {LIST, [&] { ListFirmwareFiles(B, "damaged"); }},
    };
    for (const auto &[Reader, Read] : Readers) {
      if ((Refusing & Reader) == 0) continue;
      std::string Message;
      try {
        Read();
      } catch (const Error &E) {
        Message = E.what();
      }
      ASSERT_FALSE(Message.empty()) << "reader " << Reader << " accepted the damaged file";
      EXPECT_EQ(Message.find("damaged: offset 0x"), 0u) << Message;
      if (Reader == INSPECT) {
        if (*C.Offset != 0) {
          EXPECT_NE(Message.find(C.Offset), std::string::npos) << Message;
        }
        EXPECT_NE(Message.find(C.Field), std::string::npos) << Message;
      }
    }
  }
}

// Every prefix of each file is refused or read without reaching past it
// (run under the sanitizers, an overread shows); none crashes.
// Every cut of the built files is found out: refused with one line naming
// the file, or, where inspect walks what there is (volumes), described with
// the damage counted. A cut that read as a whole file would be a reader
// trusting a length it never checked; one read past the end shows under
// the sanitizer build.
TEST(Malformed, EveryTruncationOfTheBuiltFilesIsFoundOut) {
  const char *Names[] = {"PE32", "TE", "FFS", "FV"};
  for (Source S : {Source::Pe, Source::Te, Source::Ffs, Source::Fv}) {
    const Bytes &Full = Original(S);
    for (size_t Size = 0; Size < Full.size(); Size += (Size < 512 ? 1 : 61)) {
      SCOPED_TRACE(fmt::format("{} cut to {} of {} bytes", Names[int(S)], Size, Full.size()));
      Bytes Cut(Full.begin(), Full.begin() + Size);
      try {
        const Json D = DescribeImageFile(Cut, "cut");
        ASSERT_TRUE(D.contains("errors")) << "described as a whole file: " << D.dump();
        EXPECT_GT(D["errors"].get<uint64_t>(), 0u) << D.dump();
      } catch (const Error &E) {
        const std::string M = E.what();
        EXPECT_EQ(M.rfind("cut: ", 0), 0u) << M;
        EXPECT_EQ(M.find('\n'), std::string::npos) << M;
      }
    }
  }
}

}  // namespace
}  // namespace pulsetrail
