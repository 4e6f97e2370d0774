// Program entry; the front end lives in viewer/frontend.cpp.
int KaruvisMain(int argc, char** argv);

int main(int argc, char** argv) { return KaruvisMain(argc, argv); }
