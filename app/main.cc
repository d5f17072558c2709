#include "app/daemonentry.h"

int main(int argc, char* argv[]) { return DaemonProcessEntry(argc, argv); }
