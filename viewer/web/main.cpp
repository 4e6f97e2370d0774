// Program entry of the web build. The run may be suspended and resumed (the
// canvas backend yields to the browser), which loses main's return value, so
// the status leaves through exit.
#include <sys/stat.h>

#include <cstdlib>

int KaruvisMain(int argc, char** argv);

int main(int argc, char** argv) {
  // The runtime starts with every permission bit masked: files the program
  // creates would come out mode 000.
  umask(022);
  std::exit(KaruvisMain(argc, argv));
}
