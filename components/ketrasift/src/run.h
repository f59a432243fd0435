// The whole ketrasift run, callable from tests and fuzzers.
#pragma once

int ketrasift_run(int argc, char **argv);
