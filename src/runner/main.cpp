// SelfExtractable: the package file's process entry.
#include "runner/entry.h"

int main(int argc, char** argv) { return quon::run_main(argc, argv); }
