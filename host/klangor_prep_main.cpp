// klangor-prep: any sound file made ready for the PC speaker at one rate.
#include <cstdio>

#include "host/prep_cli.h"

int main(int argc, char** argv)
{
    return prep_main(argc, argv, stdout, stderr);
}
