// marlivox-ptt-guard: the guard program the keyer starts with --ptt (see
// ptt_guard.cpp).
#include "platform/ptt/ptt.h"

int main(int argc, char** argv) { return platform::ptt::GuardMain(argc, argv); }
