// The whole ketrasift run, callable from tests and fuzzers.
#pragma once

enum class ks_release {
	on_return, // free the document and close the file before returning
	at_exit,   // keep them until the process ends, as the program does
};

int ketrasift_run(int argc, char **argv, ks_release release = ks_release::on_return);
