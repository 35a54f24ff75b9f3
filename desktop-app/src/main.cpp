// orvanta-desktop: the desktop window, tray and updater around the orchestrator (see lib.h).
#include "lib.h"

int main(int argc, char** argv) { return orvanta::desktop::run(argc, argv); }
