#include "app/run.h"

int main(int argc, char** argv) { return tessaryn::run(argc, argv); }
