// Program entry; the front end lives in viewer/frontend.cpp.
#include "os/file_map.h"

int KaruvisMain(int argc, char** argv);

int main(int argc, char** argv) {
  // The image file is read through a map where it can be: the program, not
  // the library, takes SIGBUS for it (a SIGBUS ignored at start stays so).
  EnableFileMaps();
  return KaruvisMain(argc, argv);
}
