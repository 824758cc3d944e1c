// Writes the tests' board flash to a file, for the tests that run the
// program on it: `pt_write_board OUT [damaged]`. With "damaged" the data
// volume's header checksum is off by one, so that the walk finds damage and
// still reads every volume.
#include <cstdio>
#include <cstring>
#include <vector>

#include "tools/image/tests/board_image.h"

int main(int argc, char **argv) {
  if (argc < 2 || argc > 3 || (argc == 3 && std::strcmp(argv[2], "damaged") != 0)) {
    std::fprintf(stderr, "usage: pt_write_board OUT [damaged]\n");
    return 2;
  }
  std::vector<uint8_t> Board = pulsetrail::test::BuildBoardImage();
  if (argc == 3) Board[pulsetrail::test::BOARD_DATA_VOLUME + 50] ^= 1;  // the volume Checksum
  std::FILE *Out = std::fopen(argv[1], "wb");
  if (Out == nullptr || std::fwrite(Board.data(), 1, Board.size(), Out) != Board.size() ||
      std::fclose(Out) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  return 0;
}
