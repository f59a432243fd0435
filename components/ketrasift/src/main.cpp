/*
 * Runs ketrasift once, keeping its document and file until exit.
 */
#include "run.h"

int main(int argc, char **argv)
{
	return ketrasift_run(argc, argv, ks_release::at_exit);
}
