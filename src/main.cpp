#include "lib.h"

int main(int argc, char** argv) { return parlova::run(argc, argv); }
