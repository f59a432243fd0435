// The whole ketrasift run, callable from tests and fuzzers.
#pragma once

#include "decode.h"


int ketrasift_run(int argc, char **argv, ks_release release = ks_release::on_return);
