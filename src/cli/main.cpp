/*
 * Runs the command line program with the real tunnel engine.
 */
#include "cli/app.h"
#include "cli/engine.h"

int main(int argc, char** argv) { return zl::cli::RunCli(argc, argv, zl::cli::tunnelEngine); }
