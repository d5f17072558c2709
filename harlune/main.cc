#include "harlune/kelvaronui.h"

int main(int argc, char** argv) {
  runKelvaronUI(argc, argv);
  return 0;
}
