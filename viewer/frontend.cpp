#include "viewer/frontend.h"

#include <cstdio>

int KaruvisMain(int, char**) {
  std::fputs("karuvis: not built yet\n", stderr);
  return 255;
}
